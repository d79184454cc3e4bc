#include "base/file_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "base/fs.h"

namespace tw {
namespace {

// A hidden name beside `target` that no other writer picks. The stem keeps a leftover (after a
// crash) recognisable while staying well inside the 255-byte name limit.
std::string hiddenNameBeside(const std::string& target) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string stem = baseName(target).substr(0, 100);
  return joinPath(dirName(target), "." + stem + ".tmp-" + fmt::format("{:012x}", rng() >> 16));
}

}  // namespace

Error writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("write " + name, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Streams the bytes with read(2)/write(2) through a fixed buffer.
Error copyByReadWrite(int in, int out, const std::string& from, const std::string& to) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read " + from, errno);
    }
    if (n == 0) return {};
    if (auto err = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), to); err)
      return err;
  }
}

}  // namespace

Error copyFileBytes(int in, int out, const std::string& from, const std::string& to) {
  bool copied = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) {
      if (copied) return {};
      // Some file systems report nothing to copy for a file that has bytes; read it instead.
      return copyByReadWrite(in, out, from, to);
    }
    if (errno == EINTR) continue;
    if (!copied && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EPERM || errno == EIO))
      return copyByReadWrite(in, out, from, to);
    return Error::fromErrno("write " + to + ": copy_file_range", errno);
  }
}

tempGuard::~tempGuard() {
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
}

fileReplacement::fileReplacement(std::string target, std::string name, tempGuard temp, int fd)
    : target_(std::move(target)), name_(std::move(name)), temp_(std::move(temp)), fd_(fd) {}

fileReplacement::fileReplacement(fileReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_) {
  other.fd_ = -1;
}

fileReplacement::~fileReplacement() {
  if (fd_ >= 0) ::close(fd_);
}

Result<fileReplacement> fileReplacement::create(const std::string& target,
                                                const replaceOptions& options) {
  const bool fixed = !options.temp.empty();
  const std::string name = fixed ? options.temp : target;
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; attempt++) {
    temp = fixed ? options.temp : hiddenNameBeside(target);
    fd = ::open(temp.c_str(), flags, options.mode);
    if (fd >= 0) break;
    int e = errno;
    // A fixed name left behind by an earlier run is replaced, never written through; a fresh
    // name that is taken is drawn again.
    bool retry =
        e == EEXIST && (fixed ? attempt == 0 && ::unlink(temp.c_str()) == 0 : attempt < 99);
    if (!retry) return Error::fromErrno("open " + name, e);
  }
  fileReplacement file(target, name, tempGuard(temp), fd);
  // The creation mode passes through the umask; unless asked to, the file gets `mode` whatever
  // the umask is.
  if (!options.lessUmask && ::fchmod(fd, options.mode) != 0)
    return Error::fromErrno("chmod " + name, errno);
  return file;
}

Error fileReplacement::commit() {
  // On disk before the rename, so that a crash leaves either the old file or the whole new one.
  if (::fsync(fd_) != 0) return Error::fromErrno("sync " + name_, errno);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Error::fromErrno("close " + name_, errno);
  if (::rename(temp_.path().c_str(), target_.c_str()) != 0)
    return Error::fromErrno("rename " + temp_.path() + " " + target_, errno);
  temp_.keep();
  return {};
}

Error replaceFile(const std::string& target, std::string_view data, const replaceOptions& options) {
  auto file = fileReplacement::create(target, options);
  if (!file) return file.error();
  if (auto err = file->write(data); err) return err;
  return file->commit();
}

}  // namespace tw
