// Reading a track's tag and writing the track anew. Only the tag is held in memory; the audio is
// streamed from the old file into the new one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "media/fd_io.h"
#include "media/id3v2.h"

namespace tw::id3v2 {
namespace {

// Reads up to `n` bytes at `offset`, fewer only at the end of the file.
Error readAt(int fd, uint64_t offset, size_t n, std::string& out, const std::string& path) {
  size_t start = out.size();
  out.resize(start + n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + start + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::fromErrno("read " + path, errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(start + got);
  return {};
}

// Copies everything from `offset` to the end of `in` onto the end of `out`, a buffer at a time.
// (The kernel's copy_file_range is slower here: the old and the new tag differ in length, so the
// audio never sits at the same offset within a page in both files.)
Error copyRest(int in, uint64_t offset, const std::string& inPath, int out,
               const std::string& outPath) {
  constexpr size_t kBufferSize = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  auto off = static_cast<off_t>(offset);
  for (;;) {
    ssize_t r = ::pread(in, buf.get(), kBufferSize, off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::fromErrno("read " + inPath, errno);
    if (r == 0) return {};
    if (auto err = writeAll(out, std::string_view(buf.get(), static_cast<size_t>(r)), outPath); err)
      return err;
    off += r;
  }
}

// A new file at `path` with exactly the permission bits `mode`. A sibling left behind by an
// earlier run is replaced, never written through.
Result<int> createSibling(const std::string& path, unsigned mode) {
  for (int attempt = 0;; attempt++) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return Error::fromErrno("chmod " + path, e);
      }
      return fd;
    }
    int e = errno;
    if (e != EEXIST || attempt > 0 || ::unlink(path.c_str()) != 0)
      return Error::fromErrno("open " + path, e);
  }
}

Error writeSibling(int fd, const std::string& tag, int in, uint64_t audioStart,
                   const std::string& inPath, const std::string& path) {
  if (auto err = writeAll(fd, tag, path); err) return err;
  if (auto err = copyRest(in, audioStart, inPath, fd, path); err) return err;
  // On disk before the rename, so that a crash leaves either the old or the new track.
  if (::fsync(fd) != 0) return Error::fromErrno("sync " + path, errno);
  return {};
}

}  // namespace

TagFile::TagFile(std::string path, int fd, unsigned mode, uint64_t audioStart)
    : path_(std::move(path)), fd_(fd), mode_(mode), audioStart_(audioStart) {}

TagFile::TagFile(TagFile&& other) noexcept
    : tag(std::move(other.tag)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      mode_(other.mode_),
      audioStart_(other.audioStart_) {
  other.fd_ = -1;
}

TagFile::~TagFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<TagFile> openTagFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  TagFile file(path, fd, 0, 0);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::fromErrno("stat " + path, errno);
  file.mode_ = st.st_mode & 0777;

  std::string data;
  if (auto err = readAt(fd, 0, kHeaderSize, data, path); err) return err;
  uint64_t length = tagLength(data);
  if (length > data.size()) {
    // Never more than the file holds, whatever the header claims.
    uint64_t want = std::min<uint64_t>(length, static_cast<uint64_t>(st.st_size));
    if (want > data.size()) {
      if (auto err = readAt(fd, data.size(), want - data.size(), data, path); err) return err;
    }
  }
  auto tag = parseTag(data);
  if (!tag) return tag.error();
  file.tag = std::move(*tag);
  file.audioStart_ = audioOffset(data);
  return file;
}

Error saveTagFile(TagFile& file) {
  if (file.fd_ < 0) return Error::make("save " + file.path_ + ": file already closed");
  int in = file.fd_;
  file.fd_ = -1;
  auto tag = renderTag(file.tag);
  if (!tag) {
    ::close(in);
    return tag.error();
  }
  std::string sibling = file.path_ + "-id3v2";
  auto out = createSibling(sibling, file.mode_);
  if (!out) {
    ::close(in);
    return out.error();
  }
  Error err = writeSibling(*out, *tag, in, file.audioStart_, file.path_, sibling);
  if (::close(*out) != 0 && !err) err = Error::fromErrno("close " + sibling, errno);
  ::close(in);
  if (!err && ::rename(sibling.c_str(), file.path_.c_str()) != 0)
    err = Error::fromErrno("rename " + sibling + " " + file.path_, errno);
  if (err) ::unlink(sibling.c_str());
  return err;
}

}  // namespace tw::id3v2
