// Reading a track's tag and writing the track anew. Only the tag is held in memory; the audio is
// streamed from the old file into the new one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file_write.h"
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

// Copies everything from `offset` to the end of `in` onto the end of `out`, a buffer at a time,
// and has the kernel start writing each piece out at once, so that the flush before the rename
// finds most of the file already on its way to the disk.
// (The kernel's copy_file_range is slower here: the old and the new tag differ in length, so the
// audio never sits at the same offset within a page in both files and the kernel copies it page
// by page through a pipe. Mapping the old file costs more in page faults than the copy it saves.)
Error copyRest(int in, uint64_t offset, const std::string& inPath, int out,
               const std::string& outPath) {
  constexpr size_t kBufferSize = 1 << 20;
  // One buffer per thread for all its tracks: a fresh megabyte for every track is handed back to
  // the system and faulted in again each time.
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kBufferSize]);
  auto off = static_cast<off_t>(offset);
  for (;;) {
    ssize_t r = ::pread(in, buf.get(), kBufferSize, off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::fromErrno("read " + inPath, errno);
    if (r == 0) return {};
    if (auto err = writeAll(out, std::string_view(buf.get(), static_cast<size_t>(r)), outPath); err)
      return err;
    // Only a hint: the flush at the end is what makes the file durable.
    (void)::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    off += r;
  }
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
  // A stale sibling left behind by an earlier run is replaced, never written through.
  auto out = fileReplacement::create(file.path_, {file.mode_, false, file.path_ + "-id3v2"});
  if (!out) {
    ::close(in);
    return out.error();
  }
  Error err = out->write(*tag);
  if (!err) err = copyRest(in, file.audioStart_, file.path_, out->fd(), out->name());
  ::close(in);
  if (err) return err;
  return out->commit();
}

}  // namespace tw::id3v2
