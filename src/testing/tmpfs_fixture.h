// A small tmpfs mounted on a folder for the life of a test: a second file system for placements
// across devices, and one that can be filled up or made read-only. Needs root; a test whose mount
// fails skips itself. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tw::testing {

class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& options = "size=16m") : dir_(dir) {
    ::mkdir(dir.c_str(), 0755);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  bool remountReadOnly() {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace tw::testing

// Declares `name` as a tmpfs on `dir`, skipping the test when it cannot be mounted here.
#define TW_TMPFS_OR_SKIP(name, ...)       \
  ::tw::testing::Tmpfs name(__VA_ARGS__); \
  if (!name.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << name.why()
