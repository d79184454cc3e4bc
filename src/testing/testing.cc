#include "testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/http_client.h"

namespace fs = std::filesystem;

namespace tw::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() writes the chosen name over the X's, so the
  // template must be a writable string.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnwick-test-XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  if (!p) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may take permissions away).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // is_directory() follows links, and permissions() would then change the link's target, perhaps
    // outside this tree. The bits are added before increment() opens the directory to list it.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  // The old value is saved before the change, since setenv() may invalidate what getenv()
  // returned. had_ tells a variable that was unset from one that was empty.
  if (const char* v = std::getenv(name.c_str())) had_ = true, old_ = v;
  ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const std::string& name) : name_(name) {
  if (const char* v = std::getenv(name.c_str())) had_ = true, old_ = v;
  ::unsetenv(name.c_str());
}

// Two scopes for the same name must end in reverse order of creation, or the value of the inner
// one's time comes back last.
ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void makeDirs(const std::string& path) { fs::create_directories(path); }

void writeFile(const std::string& path, const std::string& content, int mode) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  {
    // The inner block closes the stream, and so flushes it, before the mode is set. Setting the
    // mode afterwards makes it exact whatever the umask, and allows read-only files.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat() does not follow links, so a dangling symbolic link exists too.
  return ::lstat(path.c_str(), &st) == 0;
}

FakeBin::FakeBin() {
  const char* old = std::getenv("PATH");
  // The directory goes in front, so a script here hides the real program of that name while every
  // other program is still found. The change holds for the whole process until this object is
  // destroyed.
  path_ = std::make_unique<ScopedEnv>("PATH", dir_.path() + ":" + (old ? old : "/usr/bin:/bin"));
}

FakeBin::~FakeBin() = default;

void FakeBin::script(const std::string& name, const std::string& body) {
  writeFile(dir_ / name, "#!/bin/sh\n" + body + "\n", 0755);
}

void FakeBin::recorder(const std::string& name, int status, const std::string& out) {
  std::string log = dir_ / (name + ".calls");
  std::string outFile = dir_ / (name + ".out");
  // The output sits in a file that the script prints with cat, so it needs no shell quoting.
  writeFile(outFile, out);
  // One call per record: each argument on its own line, then a line holding only \x1e.
  script(name, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n" +
                   "printf '\\036\\n' >> '" + log + "'\ncat '" + outFile + "'\nexit " +
                   std::to_string(status));
}

// Reads the recorder's log back: a call with the arguments "a" and "b" logged the lines a, b and
// \x1e and gives {"a", "b"}. A call without arguments gives an empty list, and a program never
// called has no log and gives no calls. An argument containing a newline comes back as two.
std::vector<std::vector<std::string>> FakeBin::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  std::ifstream f(dir_ / (name + ".calls"));
  std::string line;
  std::vector<std::string> cur;
  while (std::getline(f, line)) {
    if (line == "\x1e") {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(line);
    }
  }
  return out;
}

FakeServer::FakeServer() {
  // The client keeps connections open between requests: without this an answer's second write
  // waits for the client's delayed acknowledgement of the first (tens of milliseconds each).
  server_.set_tcp_nodelay(true);
  // Recorded before the handler runs, so a client that has its answer finds its request listed;
  // the body, read after routing starts, is filled in once the answer is written.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    auto q = req.target.find('?');
    // Kept as sent, without decoding: "/a?x=%20" gives "x=%20".
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers = req.headers;
    std::lock_guard lock(mu_);
    // Links the request object to its record until the logger sees the same object. An index stays
    // good when requests_ grows and moves its elements; a pointer would not.
    pending_[&req] = requests_.size();
    requests_.push_back(std::move(r));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(&req);
    // An answer logged for a request that never reached the routing handler has no record to
    // complete.
    if (it == pending_.end()) return;
    requests_[it->second].body = req.body;
    pending_.erase(it);
  });
}

FakeServer::~FakeServer() {
  // The server waits for every open connection before it stops, also the ones the client keeps
  // for its next request.
  httpCloseIdleConnections();
  server_.stop();
  // Not joinable when start() was never called or could not bind.
  if (thread_.joinable()) thread_.join();
}

void FakeServer::start() {
  // Binding happens before the thread starts, so port_ and url() are right once start() returns.
  // On failure ASSERT_GT leaves the function and no thread is started.
  port_ = server_.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A copy, because the server's threads may still append. The newest body can be missing for a
// moment after the client has its answer; a test that checks it should wait for it.
std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

CaptureStream::CaptureStream(FILE* stream) : stream_(stream), fd_(::fileno(stream)) {
  // Text buffered before the capture still belongs to the old destination. Redirecting the
  // descriptor, not just the FILE, also catches direct writes to it and the output of child
  // processes.
  std::fflush(stream_);
  char tmpl[] = "/tmp/tarnwick-capture-XXXXXX";
  int fd = ::mkstemp(tmpl);
  file_ = tmpl;
  saved_ = ::dup(fd_);
  ::dup2(fd, fd_);
  ::close(fd);
}

CaptureStream::~CaptureStream() {
  // Must come before the descriptor is restored, or captured text still in the buffer would go to
  // the original destination.
  std::fflush(stream_);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::unlink(file_.c_str());
}

std::string CaptureStream::text() const {
  // Brings buffered text into the file first. Reading goes through a separate open, so the
  // position for further writes does not move and text() can be called repeatedly.
  std::fflush(stream_);
  return readFile(file_);
}

namespace {

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// Returns standard output only. A command that fails marks the test as failed but does not stop
// it, and the caller still gets what was printed.
std::string sh(const std::string& commandLine) {
  FILE* p = ::popen(commandLine.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed: " << commandLine;
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << "command failed: " << commandLine;
  return out;
}

void makeAudio(const std::string& path, Audio kind, const std::map<std::string, std::string>& tags,
               double seconds) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::string rate = (kind == Audio::Flac24_96) ? "96000" : "44100";
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " +
                    shellQuote("sine=frequency=440:sample_rate=" + rate +
                               ":duration=" + std::to_string(seconds)) +
                    " -ac 2 ";
  switch (kind) {
    case Audio::Flac16_44:
      cmd += "-c:a flac -sample_fmt s16 ";
      break;
    case Audio::Flac24_96:
      // FLAC encoding in ffmpeg takes 16-bit or 32-bit samples, so 24-bit audio travels in 32-bit
      // samples with the real depth given separately.
      cmd += "-c:a flac -sample_fmt s32 -bits_per_raw_sample 24 ";
      break;
    case Audio::Mp3_320:
      cmd += "-c:a libmp3lame -b:a 320k ";
      break;
    case Audio::Mp3_128:
      cmd += "-c:a libmp3lame -b:a 128k ";
      break;
  }
  // Quoted as one word, so titles with spaces or apostrophes arrive unchanged.
  for (const auto& [k, v] : tags) cmd += "-metadata " + shellQuote(k + "=" + v) + " ";
  // The container follows the extension; a fixture named x.bin still needs one.
  std::string ext = p.extension().string();
  // tolower() is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".flac" && ext != ".mp3")
    cmd += (kind == Audio::Mp3_320 || kind == Audio::Mp3_128) ? "-f mp3 " : "-f flac ";
  cmd += shellQuote(path);
  sh(cmd);
}

void makeImage(const std::string& path, int size) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Any extension other than .png gives JPEG data, so a file can be named as one thing and hold
  // another.
  std::string fmtArg = ext == ".png" ? "-c:v png -f image2 " : "-c:v mjpeg -f image2 ";
  sh("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " +
     shellQuote("color=c=red:s=" + std::to_string(size) + "x" + std::to_string(size)) +
     " -frames:v 1 " + fmtArg + shellQuote(path));
}

std::string sourceDir() {
  const char* d = std::getenv("TARNWICK_SOURCE_DIR");
  // The environment variable, when not empty, wins over the path compiled in.
  return d && *d ? d : TARNWICK_SOURCE_DIR;
}

std::string binaryDir() { return TARNWICK_BINARY_DIR; }

std::string serviceBinary() { return binaryDir() + "/tarnwick"; }

std::string dataDir() { return sourceDir() + "/src/testing/data"; }

LocalServer::LocalServer(httpHandler handler, serverLimits limits)
    : server_(std::move(handler), limits) {
  // Port 0 lets the system choose a free port. Binding here and not in the thread makes port_
  // known before the constructor returns; if it fails, the test is marked as failed and port_ is
  // 0.
  auto port = server_.bind("127.0.0.1:0");
  EXPECT_TRUE(port) << port.error().text();
  port_ = port ? *port : 0;
  thread_ = std::thread([this] {
    if (auto err = server_.serve(); err) ADD_FAILURE() << err.text();
  });
}

LocalServer::~LocalServer() {
  // stop() has to come first, since the thread ends only when serve() returns.
  server_.stop();
  thread_.join();
}

httplib::Client LocalServer::client() const {
  httplib::Client c("127.0.0.1", port_);
  // Limits in seconds, so a server that hangs fails the request instead of blocking the test.
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  c.set_url_encode(false);
  return c;
}

// The caller owns the descriptor and closes it. After 10 s without data a read fails, which ends
// exchange().
int rawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads until `done` accepts the text so far, the peer closes, or a read fails or times out, and
// returns whatever has come. Without `done`, a connection the server keeps open costs the full
// receive timeout. The descriptor stays open, so several exchanges can share one connection.
std::string exchange(int fd, const std::string& request,
                     std::function<bool(const std::string&)> done) {
  if (!request.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed expectation instead of a
    // SIGPIPE that would kill the test program.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  std::string out;
  char buf[4096];
  while (!(done && done(out))) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string rawRequest(int port, const std::string& request) {
  int fd = rawConnect(port);
  std::string out = exchange(fd, request);
  ::close(fd);
  return out;
}

// Holds each caller until open() is called; the gate then stays open for later callers. One that
// finds it already open never releases the mutex in between, so waitInside() cannot see it inside.
void Gate::pass() {
  std::unique_lock lock(mu_);
  inside_++;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
  inside_--;
  passed_++;
  cv_.notify_all();
}

void Gate::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::waitInside(int n) {
  std::unique_lock lock(mu_);
  // The count must be exactly n: with three threads held, waitInside(2) waits out its 10 s and
  // returns false.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ == n; });
}

bool Gate::waitPassed(int n) {
  std::unique_lock lock(mu_);
  // passed_ only grows, so n should be the final number expected, not a step on the way.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return passed_ == n; });
}

int Gate::inside() {
  std::lock_guard lock(mu_);
  return inside_;
}

// Asks at least once, even with a limit of 0, unlike waitFor(). The limit is checked only between
// calls, so a slow `done` can overrun it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Splits several answers read from one connection: a 200 followed by a 404 gives "HTTP/1.1 200 OK"
// and "HTTP/1.1 404 Not Found". The search covers bodies too, so a body with that text adds a
// line.
std::vector<std::string> statusLines(const std::string& answers) {
  std::vector<std::string> lines;
  for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos;
       at = answers.find("HTTP/1.1 ", at + 1)) {
    lines.push_back(answers.substr(at, answers.find("\r\n", at) - at));
  }
  return lines;
}

namespace {

// A socket bound to a free port of 127.0.0.1 and never listening: a connection to the port is
// refused, and since the socket does not allow its address to be reused, no other socket can bind
// the port (and so listen on it) while it is open.
int reserveClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  // The zeroed port asks the system to pick one; getsockname() then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  return ntohs(addr.sin_port);  // the socket stays open until the process ends
}

}  // namespace

int closedPort() {
  // Initialised once, even with several threads calling, so the whole process shares one reserved
  // port.
  static const int port = reserveClosedPort();
  return port;
}

// Makes the given system calls fail with `errnum` in every thread of the process. A seccomp filter
// cannot be removed and child processes inherit it, so call this only in a process that can be
// given up afterwards.
void failSyscalls(std::initializer_list<long> numbers, int errnum) {
  // The filter first checks the architecture, because call numbers mean something else on another
  // one: x86-64 jumps over the allow, anything else is let through.
  std::vector<sock_filter> prog{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long nr : numbers) {
    // On a match the next instruction returns the error; otherwise the jump skips it and goes on
    // to the next number. A call that matches none reaches the final allow.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (errnum & SECCOMP_RET_DATA)));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  // Without no_new_privs an unprivileged process may not install a filter. With TSYNC a failure
  // can also be a positive thread id, hence the test for anything but 0.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog) != 0) {
    std::perror("seccomp");
    std::abort();
  }
}

// Compresses `chunk` repeated `times` times without ever holding the expanded text, so a small
// result can unpack to a very large body. With times 3, passes 0 to 2 feed the chunk and pass 3
// only finishes the stream; with 0 the result is a valid gzip of nothing.
std::string gzipped(std::string_view chunk, size_t times) {
  z_stream zs{};
  // 15 + 16: a gzip wrapper around the deflate stream.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  char buf[1 << 16];
  for (size_t i = 0; i <= times; i++) {
    bool last = i == times;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs.avail_in = last ? 0 : static_cast<uInt>(chunk.size());
    // A full output buffer means deflate may have more to give, so it is called again until some
    // room is left.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

std::string peerSample(const std::string& name) { return readFile(dataDir() + "/" + name); }

// Keeps the library and music folder inside `dir` and points MusicBrainz at the reserved closed
// port, where a connection is refused at once instead of reaching the network.
void writeOfflineBeetsConfig(const std::string& dir) {
  writeFile(dir + "/config.yaml", "library: " + dir + "/lib.db\ndirectory: " + dir +
                                      "/music\nmusicbrainz:\n  host: 127.0.0.1:" +
                                      std::to_string(closedPort()) + "\n  https: no\n");
}

}  // namespace tw::testing

#if defined(__SANITIZE_THREAD__)
// The HTTP library of the fakes is built without ThreadSanitizer: its function-local statics are
// read on a fast path the sanitizer cannot see, which it reports as races between the server's
// worker threads. Races in code of our own are still reported.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif
