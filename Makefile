# Quick start: `make run` builds and starts the service, `make test` builds and runs every test,
# `make bench` runs every benchmark and prints one table (`make bench SHORT=1`: a quick run).
BUILD   ?= build
ASAN    ?= build-asan
TSAN    ?= build-tsan
CLANG   ?= build-clang
JOBS    ?= $(shell nproc)
VERSION ?=
DATA    := $(CURDIR)/data
MAKEFLAGS += --no-print-directory

export IMPORT_DIR  ?= $(DATA)/import
export LIBRARY_DIR ?= $(DATA)/library
# Only `make run` keeps its state; tests and benchmarks start the service without it.
STATE_DIR ?= $(DATA)/state

CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(VERSION),-DTARNWICK_VERSION=$(VERSION))

.PHONY: all deps test-deps build service run test bench unit-test asan-test fuzz-test demo-album clean

all: build

deps:
	@./scripts/install-deps

test-deps:
	@./scripts/install-deps --test

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

# Only the service itself: no test or benchmark is built on the way to starting it.
service: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target tarnwick

# The rsgain stand-in goes on PATH only where no real rsgain is installed.
TOOLS_PATH = $(if $(shell command -v rsgain 2>/dev/null),$(PATH),$(CURDIR)/tools:$(PATH))

run: service
	@mkdir -p "$(IMPORT_DIR)" "$(LIBRARY_DIR)"
	@echo "Import folder:  $(IMPORT_DIR)"
	@echo "Library folder: $(LIBRARY_DIR)"
	@echo "Kept state:     $(STATE_DIR)/tarnwick.db"
	@echo "Open http://localhost:8080/ (make demo-album puts a small album into the import folder)"
	@STATE_DIR="$(STATE_DIR)" PATH="$(TOOLS_PATH)" exec ./$(BUILD)/tarnwick

demo-album: deps
	@PATH="$(TOOLS_PATH)" ./scripts/demo-album "$(IMPORT_DIR)"

test: test-deps build
	@PATH="$(TOOLS_PATH)" ./scripts/run-tests $(BUILD) $(ASAN) $(TSAN) $(CLANG)

bench: test-deps build
	@PATH="$(TOOLS_PATH)" BUILD=$(BUILD) ./scripts/run-bench $(if $(SHORT),--short)

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(CLANG) build-fuzz
