// A stand-in for the slskd daemon on 127.0.0.1, speaking its REST API as the real daemon does:
// a created search answers 200 with the search object and then reports its states one poll at a
// time ("InProgress", then "Completed, TimedOut" unless told otherwise); its responses are "[]"
// until its state holds "Completed"; DELETE answers 204; a download request answers 201 and makes
// the files appear in the peer's transfers ("Queued, Locally", no "localFilename"); the transfers
// of a peer without any are 404 with an empty body; a wrong or missing key is 401. Tests steer it
// per search text and per peer, make any route fail, slow any route down, and read every request
// with its headers and body. Used by tests and benchmarks only.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "testing/testing.h"

namespace tw::testing {

// One download as the fake daemon lists it for a peer.
struct FakeTransfer {
  std::string filename;  // the remote path, as the download request gave it
  int64_t size = 0;
  std::string state = "Queued, Locally";
  std::string localFilename;  // listed only when set (the real daemon never lists it)
};

class FakeSlskd {
 public:
  enum class Route {
    CreateSearch,
    GetSearch,
    SearchResponses,
    DeleteSearch,
    QueueDownload,
    GetTransfers,
    Application  // GET /api/v0/application: the daemon's version and state
  };

  // Listens at once. With `prefix` (such as "/slskd") every route lives below that path.
  explicit FakeSlskd(std::string prefix = "");
  FakeSlskd(const FakeSlskd&) = delete;
  FakeSlskd& operator=(const FakeSlskd&) = delete;

  // "http://127.0.0.1:PORT" followed by the prefix: the value for SLSKD_URL.
  std::string url() const;

  // From now on requests need this X-API-Key; others get 401 with an empty body.
  void requireApiKey(const std::string& key);

  // What a search for `searchText` does: the states its polls report in turn (the last one
  // repeats) and the responses (a JSON array) it gives once its state holds "Completed".
  void setSearch(const std::string& searchText, std::vector<std::string> states,
                 std::string responsesJson);
  // The same for every search text without its own setting (at first: "InProgress" then
  // "Completed, TimedOut", and "[]").
  void setDefaultSearch(std::vector<std::string> states, std::string responsesJson);
  // The ids of the searches created so far, oldest first, and of those deleted.
  std::vector<std::string> createdSearches() const;
  std::vector<std::string> deletedSearches() const;

  // The downloads listed for `user` (replacing what was there; none: 404 again).
  void setTransfers(const std::string& user, std::vector<FakeTransfer> files);
  // A whole answer body for the user's transfers, sent with status 200 as it stands.
  void setTransfersBody(const std::string& user, std::string body);
  // Sets the state of every download of `user`, or of the one with `filename`.
  void setTransferState(const std::string& user, const std::string& state);
  void setTransferState(const std::string& user, const std::string& filename,
                        const std::string& state);
  std::vector<FakeTransfer> transfers(const std::string& user) const;
  // The remote directory the daemon lists a file under: everything before its last separator
  // (a backslash, or "/" for names without one).
  static std::string remoteDirectory(const std::string& filename);
  // Where the daemon stores a download: its download folder, the last element of the remote
  // directory, the file's name.
  static std::string localPath(const std::string& downloadDir, const std::string& filename);

  // Answers the route's requests with `status` and `body` (the next `times` ones, or all).
  void fail(Route route, int status, std::string body = "", int times = -1);
  void clearFailures();
  // Holds every answer of the route for `wait` before sending it.
  void slowDown(Route route, Millis wait);

  // Every request in arrival order with headers and body, recorded before it is answered.
  std::vector<RecordedRequest> requests() const;
  // Those of one route.
  std::vector<RecordedRequest> requests(Route route) const;

 private:
  struct searchPlan {
    std::vector<std::string> states;
    std::string responses;
  };
  struct search {
    std::string id, text;
    searchPlan plan;
    size_t polls = 0;
    bool deleted = false;
  };
  struct failure {
    int status = 0;
    std::string body;
    int times = -1;
  };
  struct userTransfers {
    std::vector<FakeTransfer> files;
    std::string body;  // when set, sent as it stands
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  bool route(const httplib::Request& req, Route& r, std::string& arg) const;
  void answer(Route r, const std::string& arg, const httplib::Request& req, httplib::Response& res);
  std::string searchJson(const search& s) const;  // holding mu_
  std::string transfersJson(const std::string& user, const userTransfers& t) const;

  std::string prefix_;
  FakeServer server_;
  mutable std::mutex mu_;
  std::string apiKey_;
  searchPlan defaultPlan_;
  std::map<std::string, searchPlan> plans_;
  std::vector<search> searches_;
  std::map<std::string, userTransfers> transfers_;
  std::map<Route, failure> failures_;
  std::map<Route, Millis> waits_;
  std::vector<std::pair<int, RecordedRequest>> requests_;  // route number, or -1: no route
  int nextId_ = 1;
};

}  // namespace tw::testing
