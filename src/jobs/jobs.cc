#include "jobs/jobs.h"

#include <unordered_map>

#include "base/text.h"

namespace tw {
namespace {

// The registry. Lock order: fetchesMu before an entry's own lock, never the other way.
std::mutex fetchesMu;
std::unordered_map<std::string, std::shared_ptr<fetchEntry>>& fetchMap() {
  static auto* map = new std::unordered_map<std::string, std::shared_ptr<fetchEntry>>();
  return *map;
}

}  // namespace

ojson toJson(const fetchSnapshot& job) {
  ojson j = ojson::object();
  j["id"] = job.ID;
  j["artist"] = job.Artist;
  j["album"] = job.Album;
  j["log"] = job.Log.empty() ? ojson(nullptr) : ojson(job.Log);
  j["done"] = job.Done;
  j["success"] = job.Success;
  if (!job.ErrMsg.empty()) j["error"] = job.ErrMsg;
  return j;
}

fetchEntry::fetchEntry(std::string id, std::string artist, std::string album)
    : ID(std::move(id)), Artist(std::move(artist)), Album(std::move(album)) {}

void fetchEntry::appendLog(const std::string& msg) {
  std::lock_guard lock(mu_);
  log_.push_back(escapeControls(msg));  // one entry, one line, whatever the text held
}

void fetchEntry::finish(const Error& err) {
  std::lock_guard lock(mu_);
  done_ = true;
  if (err) {
    errMsg_ = err.text();
  } else {
    success_ = true;
  }
}

fetchSnapshot fetchEntry::snapshot() const {
  std::lock_guard lock(mu_);
  return fetchSnapshot{ID, Artist, Album, log_, done_, success_, errMsg_};
}

bool fetchEntry::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::function<void(const std::string&)> fetchEntry::logf() {
  return [self = shared_from_this()](const std::string& msg) { self->appendLog(msg); };
}

std::shared_ptr<fetchEntry> newFetchEntry(const std::string& id, const std::string& artist,
                                          const std::string& album) {
  auto entry = std::make_shared<fetchEntry>(id, artist, album);
  std::lock_guard lock(fetchesMu);
  fetchMap()[id] = entry;
  return entry;
}

std::shared_ptr<fetchEntry> newFetchEntryUnlessRunning(const std::string& id,
                                                       const std::string& artist,
                                                       const std::string& album) {
  auto entry = std::make_shared<fetchEntry>(id, artist, album);
  std::lock_guard lock(fetchesMu);
  auto& slot = fetchMap()[id];
  if (slot && !slot->done()) return nullptr;
  slot = entry;
  return entry;
}

std::shared_ptr<fetchEntry> findFetchEntry(const std::string& id) {
  std::lock_guard lock(fetchesMu);
  auto it = fetchMap().find(id);
  return it == fetchMap().end() ? nullptr : it->second;
}

std::vector<fetchSnapshot> listFetchEntries() {
  std::vector<fetchSnapshot> out;
  std::lock_guard lock(fetchesMu);
  out.reserve(fetchMap().size());
  for (const auto& [id, entry] : fetchMap()) {
    std::lock_guard entryLock(entry->mu_);
    out.push_back(fetchSnapshot{
        entry->ID, entry->Artist, entry->Album, {}, entry->done_, entry->success_, entry->errMsg_});
  }
  return out;
}

}  // namespace tw
