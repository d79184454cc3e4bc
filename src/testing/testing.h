// Test helpers shared by every module's tests: temporary folders, environment overrides, fake
// tools on a test PATH, a fake HTTP service on 127.0.0.1, console capture and audio fixtures
// generated with ffmpeg. Used by tests only.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "http/http.h"

namespace tw::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or with `unset` removes) an environment variable for the scope, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  explicit ScopedEnv(const std::string& name);  // unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;  // a copy would restore the variable twice
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Sets the background loops' waits for the scope, restoring the previous ones after.
class ScopedIntervals {
 public:
  explicit ScopedIntervals(const loopIntervals& value) : old_(intervals()) { setIntervals(value); }
  ~ScopedIntervals() { setIntervals(old_); }
  ScopedIntervals(const ScopedIntervals&) = delete;
  ScopedIntervals& operator=(const ScopedIntervals&) = delete;

 private:
  loopIntervals old_;
};

// Writes a file (creating parent folders) with the given permission bits.
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
void makeDirs(const std::string& path);

// A folder of fake programs put in front of PATH for the scope (or, with `only`, as the whole
// PATH plus /usr/bin:/bin so that the scripts still find sh and coreutils).
class FakeBin {
 public:
  FakeBin();
  ~FakeBin();
  const std::string& dir() const { return dir_.path(); }

  // A shell script named `name` with the given body (after "#!/bin/sh").
  void script(const std::string& name, const std::string& body);
  // A program that records every call's arguments, prints `out` and exits with `status`.
  void recorder(const std::string& name, int status = 0, const std::string& out = "");
  // Each recorded call of `name`: its argument list.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;

 private:
  TempDir dir_;
  std::unique_ptr<ScopedEnv> path_;
};

// What a fake service received.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path and raw query as sent
  std::string query;   // the raw query, without "?"
  httplib::Headers headers;
  std::string body;  // filled in once the answer has been written
};

// An HTTP server on 127.0.0.1 and a free port, run on its own thread, recording every request.
// Register handlers on server() before start().
class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  httplib::Server& server() { return server_; }
  void start();
  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }
  std::vector<RecordedRequest> requests() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::map<const httplib::Request*, size_t> pending_;
};

// The service's own server over `handler` on 127.0.0.1 and a free port, serving on a thread of
// its own until the scope ends.
class LocalServer {
 public:
  explicit LocalServer(httpHandler handler, serverLimits limits = {});
  ~LocalServer();
  int port() const { return port_; }
  httpServer& server() { return server_; }
  // A client with 5 s timeouts that sends paths as written.
  httplib::Client client() const;

 private:
  httpServer server_;
  std::thread thread_;
  int port_ = 0;
};

// A connection to 127.0.0.1:`port` for requests written byte by byte; reads on it give up after
// 10 s without data.
int rawConnect(int port);
// Writes `request` as it stands, then reads until `done` says the answer is complete, or until
// the server closes the connection when `done` is empty.
std::string exchange(int fd, const std::string& request,
                     std::function<bool(const std::string&)> done = nullptr);
// One exchange on a connection of its own.
std::string rawRequest(int port, const std::string& request);
// Where test threads wait until the test lets them through: pass() blocks until open().
class Gate {
 public:
  void pass();
  void open();
  // Whether `n` threads are waiting in pass() (or have passed) within 10 s.
  bool waitInside(int n);
  bool waitPassed(int n);
  int inside();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, passed_ = 0;
  bool open_ = false;
};

// Polls `done` every few milliseconds until it holds (true) or `limit` has passed (false).
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
// The status lines ("HTTP/1.1 200 OK") of the answers read on a connection, in order.
std::vector<std::string> statusLines(const std::string& answers);

// Collects what is written to standard output (`stdout`, descriptor 1) or standard error
// (`stderr`, descriptor 2) during its life, into a temporary file.
class CaptureStream {
 public:
  explicit CaptureStream(FILE* stream);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  std::string text() const;  // what was written so far

 private:
  FILE* stream_;
  int fd_;
  int saved_ = -1;
  std::string file_;
};

// Collects what is written to standard output during its life.
class CaptureStdout : public CaptureStream {
 public:
  CaptureStdout() : CaptureStream(stdout) {}
};

enum class Audio { Flac16_44, Flac24_96, Mp3_320, Mp3_128 };

// Generates a short sine track with ffmpeg, with the given tags (ffmpeg -metadata k=v).
void makeAudio(const std::string& path, Audio kind,
               const std::map<std::string, std::string>& tags = {}, double seconds = 1.0);
// A small real JPEG or PNG image made with ffmpeg.
void makeImage(const std::string& path, int size = 16);

// Runs a shell command line (tests only) and returns its standard output; fails the test on a
// non-zero exit.
std::string sh(const std::string& commandLine);

// A port on 127.0.0.1 that nothing listens on: connections to it are refused at once. The port
// stays reserved for the life of the test binary, so no other test can start listening on it.
int closedPort();
// Makes every later call of the given system calls in this process (all its threads, and the
// programs it starts) fail with `errnum`. It cannot be undone: for the child of a death test.
void failSyscalls(std::initializer_list<long> numbers, int errnum);
// `chunk` repeated `times` times, gzip-compressed (as a server sends it with
// "Content-Encoding: gzip").
std::string gzipped(std::string_view chunk, size_t times = 1);
// The text of a recorded answer of an outside service (src/testing/data/NAME).
std::string peerSample(const std::string& name);
// Writes a beets configuration into `dir` that keeps the real beet offline: its library lives in
// `dir` and its MusicBrainz host is a closed local port, so it skips every album at once.
void writeOfflineBeetsConfig(const std::string& dir);

// The source tree's root (for reading samples and tools).
std::string sourceDir();
// The build folder, and the service binary built there.
std::string binaryDir();
std::string serviceBinary();
// The folder of recorded answers and logs of the outside services and tools.
std::string dataDir();

}  // namespace tw::testing
