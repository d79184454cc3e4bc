// The short form of every registered job, as the page lists them.
#include "discover/discover.h"
#include "jobs/jobs.h"

namespace tw {

std::vector<fetchListItem> listFetchItems() {
  std::vector<fetchListItem> items;
  for (fetchSnapshot& job : listFetchEntries()) {
    std::string title = job.Album.empty() ? std::move(job.Artist) : job.Artist + " — " + job.Album;
    items.push_back({std::move(job.ID), std::move(title), job.Done, job.Success});
  }
  return items;
}

ojson toJson(const std::vector<fetchListItem>& items) {
  ojson list = ojson::array();
  for (const fetchListItem& item : items)
    list.push_back(
        {{"id", item.ID}, {"title", item.Title}, {"done", item.Done}, {"success", item.Success}});
  return list;
}

}  // namespace tw
