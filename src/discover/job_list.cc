// The short form of every registered job, as the page lists them.
#include "base/thread_annotations.h"
#include "discover/discover.h"
#include "jobs/jobs.h"

namespace tw {

std::vector<fetchListItem> listFetchItems() {
  std::vector<fetchSnapshot> jobs = listFetchEntries();
  std::vector<fetchListItem> items;
  items.reserve(jobs.size());
  for (fetchSnapshot& job : jobs) {
    std::string title = job.Album.empty() ? std::move(job.Artist) : job.Artist + " — " + job.Album;
    items.push_back({std::move(job.ID), std::move(title), job.Done, job.Success,
                     std::move(job.Warnings)});
  }
  return items;
}

ojson toJson(const std::vector<fetchListItem>& items) {
  // Built member by member: the list can hold thousands of jobs, and initializer lists copy.
  ojson list = ojson::array();
  auto& array = list.get_ref<ojson::array_t&>();
  array.reserve(items.size());
  for (const fetchListItem& item : items) {
    ojson entry(ojson::value_t::object);
    auto& members = entry.get_ref<ojson::object_t&>();
    members.reserve(5);
    members.emplace_back("id", item.ID);
    members.emplace_back("title", item.Title);
    members.emplace_back("done", item.Done);
    members.emplace_back("success", item.Success);
    if (!item.Warnings.empty()) members.emplace_back("warnings", ojson(item.Warnings));
    array.push_back(std::move(entry));
  }
  return list;
}

namespace {

// The list's answer as last rendered, and the registry's count of changes it was rendered at.
// Lock order: renderMu before mu; mu is held only to read or replace the kept answer, renderMu
// over a rendering, so that a burst of requests after a change renders it once.
mutex mu;
mutex renderMu ACQUIRED_BEFORE(mu);
uint64_t keptAt GUARDED_BY(mu) = 0;
std::shared_ptr<const std::string> kept GUARDED_BY(mu);

std::shared_ptr<const std::string> keptIfCurrent(uint64_t changes) EXCLUDES(mu) {
  mutexLock lock(mu);
  return kept && keptAt == changes ? kept : nullptr;
}

}  // namespace

std::shared_ptr<const std::string> keptFetchListAnswer() {
  return keptIfCurrent(fetchListChanges());
}

std::shared_ptr<const std::string> fetchListAnswer() {
  if (auto body = keptIfCurrent(fetchListChanges())) return body;
  mutexLock rendering(renderMu);
  // Read before the listing: a change made while it is built makes the next request render again.
  const uint64_t changes = fetchListChanges();
  if (auto body = keptIfCurrent(changes)) return body;
  auto body = std::make_shared<const std::string>(writeJson(toJson(listFetchItems())) + "\n");
  mutexLock lock(mu);
  keptAt = changes;
  kept = body;
  return body;
}

}  // namespace tw
