/*
 * Keeps fetch jobs in a registry by id, each with a bounded log, its warnings and its outcome, and
 * mirrors them to the state store when there is one. A new entry is filed under its id, collects
 * lines through appendLog and ends with finish, which may push older finished jobs out of memory.
 * Readers get snapshots copied under the locks, and a change counter tells when a listing is out
 * of date. An entry's persisted_ flag decides whether its changes go to the store; a failed write
 * clears it, and later changes stay in memory.
 */
#include "jobs/jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <list>
#include <tuple>
#include <unordered_map>

#include "base/text.h"

namespace tw {
namespace {

std::atomic<int64_t> nextKey{1};

std::string shownText(const keptLine& line) {
  return line.count > 1 ? fmt::format("{} (×{})", line.text, line.count) : line.text;
}

}  // namespace

// Counts the changes to what a listing shows: an entry filed, replaced or dropped, a job finished.
std::atomic<uint64_t> listChanges{0};
void listChanged() { listChanges.fetch_add(1, std::memory_order_acq_rel); }

// The registry. Lock order: fetchesMu before an entry's own lock, never the other way.
struct fetchRegistry {
  static mutex& mu() {
    static auto* m = new mutex();
    return *m;
  }
  static std::unordered_map<std::string, std::shared_ptr<fetchEntry>>& map() {
    static auto* m = new std::unordered_map<std::string, std::shared_ptr<fetchEntry>>();
    return *m;
  }
  // With a store, the finished entries in the registry, oldest first, and where each id is.
  struct finishedList {
    std::list<std::string> ids;
    // List iterators stay valid while other ids come and go, so an id can be taken out without
    // searching the list.
    std::unordered_map<std::string, std::list<std::string>::iterator> at;

    void add(const std::string& id) {
      // An id filed again moves to the end and is never in the list twice.
      forget(id);
      at[id] = ids.insert(ids.end(), id);
    }
    void forget(const std::string& id) {
      if (auto it = at.find(id); it != at.end()) {
        ids.erase(it->second);
        at.erase(it);
      }
    }
  };
  static finishedList& finished() {
    static auto* f = new finishedList();
    return *f;
  }

  // Under mu(): files `entry` under its id, replacing (and detaching from the store) any entry
  // there, and writes it through when there is a store.
  static void store(const std::shared_ptr<fetchEntry>& entry) {
    auto& slot = map()[entry->ID];
    if (slot) {
      // This lock ends with the block, before the assignment below can destroy the old entry and
      // its mutex.
      mutexLock old(slot->mu_);
      slot->persisted_ = false;  // its row is replaced below; its holders write to memory only
      finished().forget(entry->ID);
    }
    slot = entry;
    listChanged();
    if (stateStore* db = processState()) {
      mutexLock lock(entry->mu_);
      // An Error is true on failure, so a failed insert leaves the entry unpersisted and its later
      // changes are not written.
      entry->persisted_ = !db->insertJob(entry->storedForm());
    }
  }

  // After `entry` finished: with a store, the oldest finished entries beyond keptFinishedJobs
  // leave memory (those the store could not keep stay).
  static void finished(const std::shared_ptr<fetchEntry>& entry) {
    if (!processState()) return;
    mutexLock lock(mu());
    auto it = map().find(entry->ID);
    // The id may belong to a newer entry by now, which may still be running and must not be listed
    // as finished.
    if (it == map().end() || it->second != entry) return;
    finished().add(entry->ID);
    trim();
  }

  static void trim() {
    finishedList& f = finished();
    while (f.ids.size() > keptFinishedJobs) {
      // Copied because forget frees the list node that holds it.
      std::string id = f.ids.front();
      f.forget(id);
      auto it = map().find(id);
      if (it == map().end()) continue;
      mutexLock entryLock(it->second->mu_);
      if (it->second->persisted_) {
        map().erase(it);
        listChanged();
      }
    }
  }
};

namespace {

// "2026-05-17T14:02:09Z"; empty for no time.
std::string rfc3339(int64_t ms) {
  if (ms <= 0) return "";
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (!::gmtime_r(&secs, &tm)) return "";
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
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
  j["warnings"] = ojson(job.Warnings);
  if (std::string t = rfc3339(job.StartedMs); !t.empty()) j["started"] = t;
  if (std::string t = rfc3339(job.EndedMs); job.Done && !t.empty()) j["ended"] = t;
  return j;
}

fetchEntry::fetchEntry(std::string id, std::string artist, std::string album)
    : ID(std::move(id)), Artist(std::move(artist)), Album(std::move(album)), Key(nextKey++),
      startedMs_(nowMs()) {}

fetchEntry::fetchEntry(const storedJob& job, bool persisted)
    : ID(job.id), Artist(job.artist), Album(job.album), Key(job.key), lineCount_(job.lineCount),
      omitted_(job.omitted), done_(job.done), success_(job.success), errMsg_(job.error),
      startedMs_(job.startedMs), endedMs_(job.endedMs), persisted_(persisted) {
  // Lines must come in rising order, because the tail is filled oldest first. Warnings are not
  // stored but found again in the kept lines, so those on omitted lines do not return.
  for (const storedLine& line : job.lines) {
    if (line.n < static_cast<int64_t>(logHeadLines))
      head_.push_back({line.text, line.count});
    else
      tail_.push_back({line.text, line.count});
    noteWarning(line.text);
  }
}

// Needs mu_ held, except in the constructor. Once maxJobWarnings are kept, further lines are not
// examined.
void fetchEntry::noteWarning(std::string_view line) {
  if (warnings_.size() >= maxJobWarnings) return;
  if (auto w = warningOf(line)) {
    warnings_.push_back(std::move(*w));
    listChanged();  // the list shows a job's warnings
  }
}

keptLine* fetchEntry::lastLine() {
  // A full tail is a ring with its oldest line at tailStart_, so the newest sits just before it:
  // start 2 of 5 gives (2 + 5 - 1) % 5 = 1.
  if (!tail_.empty()) return &tail_[(tailStart_ + tail_.size() - 1) % tail_.size()];
  if (!head_.empty()) return &head_.back();
  return nullptr;
}

storedJob fetchEntry::storedForm() const {
  storedJob j{Key, ID, Artist, Album, {}, lineCount_, omitted_, done_, success_, errMsg_,
              startedMs_, endedMs_};
  for (size_t i = 0; i < head_.size(); i++)
    j.lines.push_back({static_cast<int64_t>(i), head_[i].text, head_[i].count});
  // Tail numbers count back from the total: with lineCount_ 12 and 3 tail lines they are 9, 10 and
  // 11.
  const int64_t firstTail = lineCount_ - static_cast<int64_t>(tail_.size());
  for (size_t i = 0; i < tail_.size(); i++)
    j.lines.push_back({firstTail + static_cast<int64_t>(i), tailLine(i).text, tailLine(i).count});
  return j;
}

void fetchEntry::appendLog(const std::string& text) {
  mutexLock lock(mu_);
  // One entry, one line, whatever the text held.
  const std::string msg = escapeControls(text);
  stateStore* db = persisted_ ? processState() : nullptr;
  if (keptLine* last = lastLine(); last && last->text == msg) {
    last->count++;
    // A repeat takes no new line number, so the last line is still number lineCount_ - 1. A failed
    // write clears persisted_, so the store gets no later lines after a gap.
    if (db && db->setLineCount(Key, lineCount_ - 1, last->count)) persisted_ = false;
    return;
  }
  noteWarning(msg);
  const int64_t n = lineCount_++;
  int64_t drop = -1;
  if (head_.size() < logHeadLines) {
    head_.push_back({msg, 1});
  } else if (tail_.size() < logTailLines) {
    tail_.push_back({msg, 1});
  } else {
    drop = n - static_cast<int64_t>(tail_.size());  // the oldest of the last lines
    tail_[tailStart_] = {msg, 1};
    tailStart_ = (tailStart_ + 1) % tail_.size();
    omitted_++;
  }
  if (db && db->appendLine(Key, storedLine{n, msg, 1}, drop)) persisted_ = false;
}

void fetchEntry::finish(const Error& err) {
  {
    mutexLock lock(mu_);
    done_ = true;
    endedMs_ = nowMs();
    if (err) {
      errMsg_ = err.text();
    } else {
      success_ = true;
    }
    stateStore* db = persisted_ ? processState() : nullptr;
    if (db && db->finishJob(Key, success_, errMsg_, endedMs_)) persisted_ = false;
  }
  listChanged();
  // Called after mu_ is released, because the registry lock must be taken before an entry's.
  // shared_from_this needs the entry to be owned by a shared_ptr.
  fetchRegistry::finished(shared_from_this());
}

fetchSnapshot fetchEntry::snapshot() const {
  mutexLock lock(mu_);
  fetchSnapshot s{ID,      Artist,   Album,      {},      done_,
                  success_, errMsg_, warnings_, startedMs_, endedMs_};
  s.Log.reserve(head_.size() + tail_.size() + 1);
  for (const keptLine& line : head_) s.Log.push_back(shownText(line));
  if (omitted_ > 0)
    s.Log.push_back(fmt::format("… {} line{} left out …", omitted_, omitted_ == 1 ? "" : "s"));
  for (size_t i = 0; i < tail_.size(); i++) s.Log.push_back(shownText(tailLine(i)));
  return s;
}

bool fetchEntry::done() const {
  mutexLock lock(mu_);
  return done_;
}

std::function<void(const std::string&)> fetchEntry::logf() {
  // The function owns a reference, so the entry stays alive for late log lines even after it has
  // left the registry.
  return [self = shared_from_this()](const std::string& msg) { self->appendLog(msg); };
}

std::shared_ptr<fetchEntry> newFetchEntry(const std::string& id, const std::string& artist,
                                          const std::string& album) {
  auto entry = std::make_shared<fetchEntry>(id, artist, album);
  mutexLock lock(fetchRegistry::mu());
  fetchRegistry::store(entry);
  return entry;
}

std::shared_ptr<fetchEntry> newFetchEntryUnlessRunning(const std::string& id,
                                                       const std::string& artist,
                                                       const std::string& album) {
  auto entry = std::make_shared<fetchEntry>(id, artist, album);
  mutexLock lock(fetchRegistry::mu());
  auto it = fetchRegistry::map().find(id);
  // Checked and filed under one hold of the registry lock, so two callers with the same id cannot
  // both find it free. Null tells the caller that the job is still running.
  if (it != fetchRegistry::map().end() && !it->second->done()) return nullptr;
  fetchRegistry::store(entry);
  return entry;
}

std::shared_ptr<fetchEntry> findFetchEntry(const std::string& id) {
  {
    mutexLock lock(fetchRegistry::mu());
    auto it = fetchRegistry::map().find(id);
    if (it != fetchRegistry::map().end()) return it->second;
  }
  stateStore* db = processState();
  if (!db) return nullptr;
  auto job = db->findJob(id);
  if (!job || !*job) return nullptr;
  // A detached copy: it is not filed in the registry, and changes to it never reach the store.
  return std::make_shared<fetchEntry>(**job, false);
}

std::vector<fetchSnapshot> listFetchEntries() {
  std::vector<fetchSnapshot> read;
  std::vector<std::pair<int64_t, size_t>> order;  // key, place in `read`
  {
    mutexLock lock(fetchRegistry::mu());
    read.reserve(fetchRegistry::map().size());
    order.reserve(fetchRegistry::map().size());
    for (const auto& [id, entry] : fetchRegistry::map()) {
      mutexLock entryLock(entry->mu_);
      // Pairs the key with the snapshot's place before it is added: keys 4, 9, 7 sort to 9, 7, 4
      // and are read from places 1, 2, 0.
      order.emplace_back(entry->Key, read.size());
      // A listing shows no log and no error: neither is copied.
      read.push_back(fetchSnapshot{entry->ID, entry->Artist, entry->Album, {}, entry->done_,
                                   entry->success_, {}, entry->warnings_});
    }
  }
  std::sort(order.begin(), order.end(), std::greater<>());
  std::vector<fetchSnapshot> out;
  out.reserve(read.size());
  for (const auto& [key, at] : order) out.push_back(std::move(read[at]));
  return out;
}

uint64_t fetchListChanges() { return listChanges.load(std::memory_order_acquire); }

Result<size_t> restoreFetchEntries() {
  stateStore* db = processState();
  if (!db) return size_t{0};
  auto jobs = db->loadJobs(static_cast<int>(keptFinishedJobs));
  if (!jobs) return jobs.error();
  int64_t last = db->lastJobKey();
  // Raises nextKey to last + 1 unless it is already higher, so a last key of 41 makes 42 the next.
  // A failed exchange reloads k, and the loop ends if another thread has moved past last.
  for (int64_t k = nextKey.load(); k <= last && !nextKey.compare_exchange_weak(k, last + 1);) {
  }
  std::vector<std::tuple<int64_t, int64_t, std::string>> finished;  // ended, key, id
  mutexLock lock(fetchRegistry::mu());
  for (const storedJob& job : *jobs) {
    fetchRegistry::map()[job.id] = std::make_shared<fetchEntry>(job, true);
    if (job.done) finished.emplace_back(job.endedMs, job.key, job.id);
  }
  // Oldest end first, with the key settling ties, so trim takes these in the order they ended.
  std::sort(finished.begin(), finished.end());
  for (auto& [ended, key, id] : finished) fetchRegistry::finished().add(id);
  return jobs->size();
}

std::shared_ptr<fetchEntry> findFetchEntryByKey(int64_t key) {
  mutexLock lock(fetchRegistry::mu());
  // The map is keyed by id, so finding a key means a scan; a job held by the store alone is not
  // found.
  for (const auto& [id, entry] : fetchRegistry::map())
    if (entry->Key == key) return entry;
  return nullptr;
}

size_t finishRunningEntriesExcept(const std::set<int64_t>& keep, const std::string& why) {
  std::vector<std::shared_ptr<fetchEntry>> stop;
  {
    mutexLock lock(fetchRegistry::mu());
    for (const auto& [id, entry] : fetchRegistry::map())
      if (!keep.count(entry->Key) && !entry->done()) stop.push_back(entry);
  }
  // finish takes the registry lock itself, so it must run after the lock above is released.
  for (const auto& entry : stop) {
    entry->appendLog(why);
    entry->finish(Error::make(why));
  }
  return stop.size();
}

size_t clearFinishedFetchEntries() {
  mutexLock lock(fetchRegistry::mu());
  size_t cleared = 0;
  for (auto it = fetchRegistry::map().begin(); it != fetchRegistry::map().end();) {
    if (!it->second->done()) {
      ++it;
      continue;
    }
    // Forgotten first, since the erase destroys the key that it->first refers to.
    fetchRegistry::finished().forget(it->first);
    it = fetchRegistry::map().erase(it);
    cleared++;
  }
  listChanged();
  // Older finished jobs live in the store only: they are forgotten there too.
  if (stateStore* db = processState()) (void)db->forgetFinishedJobs();
  // Counts the entries taken from memory, not jobs that were in the store alone.
  return cleared;
}

// Leaves the store's rows and nextKey as they are.
void clearFetchRegistryForTest() {
  mutexLock lock(fetchRegistry::mu());
  fetchRegistry::map().clear();
  listChanged();
  fetchRegistry::finished().ids.clear();
  fetchRegistry::finished().at.clear();
}

}  // namespace tw
