// The fake daemon's transfers side: where a finished download lands on disk, and when.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "testing/fake_slskd.h"

namespace tw::testing {
namespace {

// The daemon's separator guess: a backslash when the name holds one, else "/".
char separatorOf(const std::string& filename) {
  // A name holding both kinds splits on the backslash only: in "a\b/c.flac" the last element is
  // "b/c.flac", and localName() then makes it "b_c.flac".
  return filename.find('\\') != std::string::npos ? '\\' : '/';
}

// Without a separator the whole path is the last element; a path that ends in one gives an empty
// string.
std::string lastElement(const std::string& path, char sep) {
  size_t k = path.rfind(sep);
  return k == std::string::npos ? path : path.substr(k + 1);
}

// A name valid on the daemon's file system: NUL, control characters and "/" become "_".
std::string localName(std::string s) {
  for (auto& c : s) {
    // As a signed char, a byte of 0x80 or more would be negative and pass for a control character.
    // Unsigned, the bytes of UTF-8 letters stay as they are.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/') c = '_';
  }
  return s;
}

// DateTime.UtcNow.Ticks: 100 ns steps since 0001-01-01.
int64_t ticksNow() {
  auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The constant is the tick count at 1970-01-01, where since1970 is 0; one second adds
  // 10,000,000.
  return 621355968000000000LL + since1970 / 100;
}

// "name.ext" as "name_<ticks>.ext" (a "." at the very end is no extension).
std::string takenForm(const std::string& name, int64_t ticks) {
  // With ticks 5, "song.flac" becomes "song_5.flac", "song" becomes "song_5", and "song." also
  // becomes "song_5", losing its dot.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) {
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    return stem + "_" + std::to_string(ticks);
  }
  return name.substr(0, dot) + "_" + std::to_string(ticks) + name.substr(dot);
}

bool writeNew(const std::string& path, const std::string& bytes) {
  // O_EXCL makes the open fail when the name is taken, which is how writeDownload() learns that it
  // needs another name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

}  // namespace

std::string FakeSlskd::localPath(const std::string& downloadDir, const std::string& filename) {
  const char sep = separatorOf(filename);
  std::string folder = lastElement(remoteDirectory(filename), sep);
  return downloadDir + "/" + localName(folder) + "/" + localName(lastElement(filename, sep));
}

void FakeSlskd::setDownloadDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  downloadDir_ = dir;
}

void FakeSlskd::shareFile(const std::string& user, const std::string& filename,
                          std::string bytes) {
  std::lock_guard lock(mu_);
  // Only remembered here. The bytes reach the disk through writeDownload(), which reads the entry
  // at that time, so sharing the same user and name again replaces content not yet written.
  shared_[{user, filename}] = std::move(bytes);
}

void FakeSlskd::holdFiles() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

// A negative count writes the held files whole and ends the holding. Otherwise each gets at most
// its first `bytes` bytes and the holding goes on: releaseFiles(10) leaves 10 bytes of a 100-byte
// file, and a later releaseFiles(-1) replaces them with all 100.
void FakeSlskd::releaseFiles(int64_t bytes) {
  std::lock_guard lock(mu_);
  holding_ = false;
  auto held = std::move(held_);
  held_.clear();
  for (const auto& [user, filename] : held) writeDownload(user, filename, bytes);
  // Those written only in part stay held for the next release.
  if (bytes >= 0) held_ = held;
  if (bytes >= 0) holding_ = true;
}

std::vector<std::string> FakeSlskd::writtenFiles() const {
  std::lock_guard lock(mu_);
  return writtenOrder_;
}

void FakeSlskd::clearCompleted() {
  std::lock_guard lock(mu_);
  for (auto& [user, t] : transfers_) {
    // Matches every state containing "Completed", not just the succeeded ones. written_ is kept,
    // so a file already on disk is not written again for a later transfer of the same name.
    std::erase_if(t.files, [](const FakeTransfer& f) {
      return f.state.find("Completed") != std::string::npos;
    });
  }
}

void FakeSlskd::slowDownTransfers(const std::string& user, Millis wait) {
  std::lock_guard lock(mu_);
  userWaits_[user] = wait;
}

// Holding mu_.
void FakeSlskd::writeCompleted(const std::string& user) {
  if (downloadDir_.empty()) return;
  for (const auto& f : transfers_[user].files) {
    std::pair<std::string, std::string> key{user, f.filename};
    if (f.state != "Completed, Succeeded" || !shared_.count(key) || written_.count(key)) continue;
    // A key waits in held_ once, however often this runs before the release.
    if (std::find(held_.begin(), held_.end(), key) != held_.end()) continue;
    if (holding_) {
      held_.push_back(key);
      continue;
    }
    writeDownload(user, f.filename, -1);
  }
}

// Holding mu_. A download written before (in part) is completed at the same place.
void FakeSlskd::writeDownload(const std::string& user, const std::string& filename,
                              int64_t bytes) {
  const std::pair<std::string, std::string> key{user, filename};
  // A copy, so that cutting it to `bytes` leaves the shared content whole for the release that
  // completes it.
  std::string content = shared_[key];
  if (bytes >= 0 && bytes < static_cast<int64_t>(content.size())) content.resize(bytes);
  if (auto it = written_.find(key); it != written_.end()) {
    // writeNew() refuses an existing file, so the partial one goes first. The path comes from
    // written_ because it may be a taken form that localPath() would not give.
    std::filesystem::remove(it->second);
    (void)writeNew(it->second, content);
    return;
  }
  std::string path = localPath(downloadDir_, filename);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (!writeNew(path, content)) {
    // Always above the last value used, so two collisions within one 100 ns step still get
    // different names.
    int64_t ticks = std::max(ticksNow(), lastTicks_ + 1);
    lastTicks_ = ticks;
    path = std::filesystem::path(path).parent_path() /
           takenForm(std::filesystem::path(path).filename(), ticks);
    if (!writeNew(path, content)) return;
  }
  // Recorded only after a successful write, and once per key: completing a partial file returns
  // earlier and adds no second entry to writtenOrder_.
  written_[key] = path;
  writtenOrder_.push_back(path);
}

}  // namespace tw::testing
