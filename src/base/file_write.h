// Writing files so that a failure or a crash never leaves half a file under its final name, and
// a temporary file never outlives the operation that made it.
//
//   if (auto err = replaceFile(joinPath(dir, "cover.jpg"), bytes); err)
//     return wrap(err, "writing cover image");
//
// A replacement is a temporary file in the target's folder (so the rename stays on one file
// system), written, flushed to stable storage and renamed over the target: readers see the old
// file or the whole new one. Errors name the file the caller writes ("write PATH: <reason>"), not
// the temporary.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw {

// Writes every byte of `data` to `fd`, however the system splits the writes; a failure reads
// "write NAME: <reason>".
Error writeAll(int fd, std::string_view data, const std::string& name);

// Copies the rest of `in` onto `out`: in the kernel where the file systems allow it (without a
// pass through this process, or sharing the blocks where the file system can), else through a
// buffer. Errors read "read FROM: <reason>", "write TO: <reason>".
Error copyFileBytes(int in, int out, const std::string& from, const std::string& to);

// Removes the file at `path` when the scope ends, whichever way it ends, unless keep() was called.
class tempGuard {
 public:
  explicit tempGuard(std::string path) : path_(std::move(path)) {}
  tempGuard(tempGuard&& other) noexcept : path_(std::move(other.path_)), kept_(other.kept_) {
    other.kept_ = true;
  }
  tempGuard(const tempGuard&) = delete;
  tempGuard& operator=(const tempGuard&) = delete;
  tempGuard& operator=(tempGuard&&) = delete;
  ~tempGuard();

  const std::string& path() const { return path_; }
  // The file stays (it now lives under another name, or is the caller's to keep).
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

struct replaceOptions {
  mode_t mode = 0644;      // the permission bits of the new file
  bool lessUmask = false;  // `mode` less the process's umask, as for any created file
  // The temporary's path, for callers whose temporary has a fixed name (a stale one is removed
  // first; errors then name it). Empty: a fresh hidden name beside the target.
  std::string temp;
};

// A file being written in place of a target. Until commit() the target is untouched; a
// replacement dropped without a commit closes and removes its temporary.
class fileReplacement {
 public:
  // Creates the temporary: "open NAME: <reason>", "chmod NAME: <reason>".
  static Result<fileReplacement> create(const std::string& target,
                                        const replaceOptions& options = {});
  fileReplacement(fileReplacement&& other) noexcept;
  fileReplacement(const fileReplacement&) = delete;
  fileReplacement& operator=(const fileReplacement&) = delete;
  fileReplacement& operator=(fileReplacement&&) = delete;
  ~fileReplacement();

  int fd() const { return fd_; }
  // The name errors use: the target, or the fixed temporary.
  const std::string& name() const { return name_; }
  Error write(std::string_view data) { return writeAll(fd_, data, name_); }

  // Flushes the temporary to stable storage, closes it and renames it over the target:
  // "sync NAME", "close NAME", "rename TEMP TARGET". Called at most once.
  Error commit();

 private:
  fileReplacement(std::string target, std::string name, tempGuard temp, int fd);

  std::string target_;
  std::string name_;
  tempGuard temp_;
  int fd_ = -1;
};

// Replaces `target` whole with `data`.
Error replaceFile(const std::string& target, std::string_view data,
                  const replaceOptions& options = {});

}  // namespace tw
