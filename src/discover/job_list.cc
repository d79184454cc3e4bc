// The short form of every registered job, as the page lists them.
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

}  // namespace tw
