// A stand-in for the slskd daemon on 127.0.0.1, speaking its REST API as the real daemon does:
// a created search answers 200 with the search object; at most two searches run at once and the
// others wait in state "Queued"; a running search either reports scripted states one poll at a
// time ("InProgress", then "Completed, TimedOut" unless told otherwise) or runs by the clock
// (responses arriving at set times, completion "searchTimeout" after the last one); its responses
// are "[]" until it has completed; PUT stops it ("Completed, Cancelled", the responses so far
// saved); DELETE answers 204 and only removes the record; a download request answers 201 with
// {"enqueued": [transfers], "failed": [file names]} and makes the queued files appear in the
// peer's transfers ("Queued, Locally", no "localFilename"); the transfers of a peer without any
// are 404 with an empty body; a wrong or missing key is 401; a search or download request that
// declares a Content-Type other than JSON is 415. Tests steer it per search text and per peer,
// make any route fail (429 for a busy daemon), slow any route down, and read every request with
// its headers and body. Used by tests and benchmarks only.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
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

// One peer's answer to a search that runs by the clock: the response (a JSON object) and when it
// arrives, in the daemon's time after the search started running.
struct FakeResponse {
  Millis after{0};
  std::string json;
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
    StopSearch,  // PUT /searches/{id}
    Application,    // GET /api/v0/application: the daemon's version and state
    CancelDownload  // DELETE /transfers/downloads/{user}/{id}[?remove=true]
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
  // A search for `searchText` that runs by the clock: each response arrives at its time after the
  // search has started running, and the search completes "Completed, TimedOut" the request's
  // "searchTimeout" (15000 ms when absent) after the last response (after its start when none
  // came), "Completed, ResponseLimitReached" when "responseLimit" responses have arrived, or
  // "Completed, Cancelled" when stopped. Its responses are saved only then.
  void setTimedSearch(const std::string& searchText, std::vector<FakeResponse> responses);
  // Runs the daemon's clock `factor` times faster: arrivals and search time-outs are divided by it.
  void setSpeed(double factor);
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
  // Where the daemon stores a download while that name is free: its download folder, the last
  // element of the remote directory, the file's name, each element with NUL, control characters
  // and "/" turned into "_".
  static std::string localPath(const std::string& downloadDir, const std::string& filename);

  // From now on a download request for `filename` from `user` lists it in "failed" and queues
  // nothing for it (as for a file already in progress).
  void refuseFile(const std::string& user, const std::string& filename);
  // The daemon's answer while other requests of the kind are being processed: 429 with its
  // message, for the next `times` requests of the route.
  void busy(Route route, int times);
  // The daemon's download folder. From then on a download of a file that a peer shares (below)
  // is written there when its state becomes "Completed, Succeeded", after the state has changed,
  // as the daemon moves a finished file into place: at localPath, or under the daemon's
  // name_<ticks>.ext form when that name is taken, never replacing a file.
  void setDownloadDir(const std::string& dir);
  // The bytes of the file `filename` that `user` shares.
  void shareFile(const std::string& user, const std::string& filename, std::string bytes);
  // While held, completed downloads are not written; releasing writes each held one (only its
  // first `bytes` bytes with a limit, as a copy still under way leaves it; a later release
  // writes it whole at the same place).
  void holdFiles();
  void releaseFiles(int64_t bytes = -1);
  // Where the completed downloads were written, in the order they were.
  std::vector<std::string> writtenFiles() const;
  // Forgets every completed download of every peer, as "clear completed" does: a peer with none
  // left answers 404 with an empty body again.
  void clearCompleted();
  // Holds every transfers answer for `user` for `wait` before sending it.
  void slowDownTransfers(const std::string& user, Millis wait);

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
  using clock = std::chrono::steady_clock;
  struct search {
    std::string id, text;
    searchPlan plan;
    bool timed = false;
    std::vector<FakeResponse> arrivals;  // timed: sorted by arrival
    Millis timeout{15000};               // "searchTimeout" of the request
    size_t responseLimit = 250;          // "responseLimit" of the request
    clock::time_point createdAt;
    size_t polls = 0;  // polls while running
    bool deleted = false;
    bool started = false;
    clock::time_point startedAt;
    bool completed = false;
    std::string finalState;
    std::string saved = "[]";  // the responses kept at completion
  };
  struct failure {
    int status = 0;
    std::string body;
    int times = -1;
  };
  struct userTransfers {
    std::vector<FakeTransfer> files;
    std::string body;  // when set, sent as it stands
    // The id of each enqueued file, by remote name; any other has one from its place in files.
    std::map<std::string, std::string> ids;
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  static std::string transferId(const userTransfers& t, size_t place);
  bool route(const httplib::Request& req, Route& r, std::string& arg) const;
  void answer(Route r, const std::string& arg, const httplib::Request& req, httplib::Response& res);
  std::string searchJson(const search& s) const;  // holding mu_
  // Search clock, holding mu_: completes what has run out and starts queued searches in free
  // slots, both at the moment it happened.
  void advanceSearches(clock::time_point now);
  bool timedEnd(const search& s, clock::time_point& end, std::string& state, size_t& kept) const;
  void completeSearch(search& s, const std::string& state, std::string saved);
  size_t arrivedBy(const search& s, clock::time_point t) const;
  std::string keptResponses(const search& s, size_t count) const;
  clock::duration scaled(Millis daemonTime) const;
  void answerEnqueue(const std::string& user, const httplib::Request& req, httplib::Response& res);
  void answerSearchRoute(Route r, const std::string& arg, const httplib::Request& req,
                         httplib::Response& res);
  // Writes the completed, shared, not yet written downloads of `user` (holding mu_).
  void writeCompleted(const std::string& user);
  void writeDownload(const std::string& user, const std::string& filename, int64_t bytes);
  std::string transfersJson(const std::string& user, const userTransfers& t) const;

  std::string prefix_;
  FakeServer server_;
  mutable std::mutex mu_;
  std::string apiKey_;
  searchPlan defaultPlan_;
  std::map<std::string, searchPlan> plans_;
  std::map<std::string, std::vector<FakeResponse>> timedPlans_;
  double speed_ = 1;
  std::set<std::pair<std::string, std::string>> refusals_;  // (user, file)
  std::vector<search> searches_;
  std::map<std::string, userTransfers> transfers_;
  std::map<Route, failure> failures_;
  std::map<Route, Millis> waits_;
  std::vector<std::pair<int, RecordedRequest>> requests_;  // route number, or -1: no route
  int nextId_ = 1;
  // The transfers side: the download folder, shared files by (user, remote name), where each
  // download was written, those held back, and per-peer slowness.
  std::string downloadDir_;
  std::map<std::pair<std::string, std::string>, std::string> shared_;
  std::map<std::pair<std::string, std::string>, std::string> written_;
  std::vector<std::string> writtenOrder_;
  std::vector<std::pair<std::string, std::string>> held_;
  bool holding_ = false;
  int64_t lastTicks_ = 0;
  std::map<std::string, Millis> userWaits_;
};

}  // namespace tw::testing
