/*
 * Plays the slskd daemon on a local HTTP server: all four verbs lead to one handler, which records
 * the request, waits if told to, checks key, route, content type and set failures in that order,
 * and then answers from the state the test has set. No thread drives the searches; each search
 * request that gets as far as its answer first brings them up to the present. One mutex guards the
 * state shared by the test and the server's threads. Private helpers expect it to be held and must
 * not call the public methods that lock it, since it is not recursive.
 */
#include "testing/fake_slskd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

namespace tw::testing {
namespace {

using ojson = nlohmann::ordered_json;
constexpr const char* kStamp = "2026-12-21T07:26:10.1184402Z";

// Names can hold bytes that are not valid UTF-8. The replace handler swaps those for U+FFFD, where
// the default handler would throw in the middle of an answer.
std::string dump(const ojson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The daemon's refusals with a message carry it as a JSON string.
void refuse(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  // An empty message leaves the body empty and sets no Content-Type.
  if (!message.empty()) res.set_content(dump(ojson(message)), "application/json; charset=utf-8");
}

int fromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    int hi = 0, lo = 0;
    // An escape counts only with two hex digits after it: "%5C" gives 5 * 16 + 12 = 92, a
    // backslash. Anything else, such as "%zz" or a "%" at the end, is kept as it stands, and "+"
    // does not become a space.
    if (s[i] == '%' && i + 2 < s.size() && (hi = fromHex(s[i + 1])) >= 0 &&
        (lo = fromHex(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The state a search reports after `polls` polls: "InProgress" before the first one.
std::string stateAfter(const std::vector<std::string>& states, size_t polls) {
  if (polls == 0 || states.empty()) return "InProgress";
  // The last state repeats. With two states, poll 1 reads index 0, poll 2 index 1, and poll 5
  // min(5, 2) - 1 = 1 again.
  return states[std::min(polls, states.size()) - 1];
}

// A request that declares no Content-Type, or JSON.
bool jsonOrNone(const httplib::Request& req) {
  if (!req.has_header("Content-Type")) return true;
  std::string type = req.get_header_value("Content-Type");
  // Drops parameters such as "; charset=utf-8". Without a semicolon find gives npos and the whole
  // value stays.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type == "application/json";
}

// True for the empty string too, so a search without a text is refused just like one of spaces.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

FakeSlskd::FakeSlskd(std::string prefix) : prefix_(std::move(prefix)) {
  // Set before the server starts, since requests may run on its threads from then on.
  defaultPlan_.states = {"InProgress", "Completed, TimedOut"};
  defaultPlan_.responses = "[]";
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.server().Get(".*", h);
  server_.server().Post(".*", h);
  server_.server().Put(".*", h);
  server_.server().Delete(".*", h);
  server_.start();
}

std::string FakeSlskd::url() const { return server_.url() + prefix_; }

void FakeSlskd::requireApiKey(const std::string& key) {
  std::lock_guard lock(mu_);
  apiKey_ = key;
}

void FakeSlskd::setSearch(const std::string& searchText, std::vector<std::string> states,
                          std::string responsesJson) {
  std::lock_guard lock(mu_);
  // Affects searches created from now on; each search copies its plan when it is created.
  plans_[searchText] = searchPlan{std::move(states), std::move(responsesJson)};
}

void FakeSlskd::setDefaultSearch(std::vector<std::string> states, std::string responsesJson) {
  std::lock_guard lock(mu_);
  defaultPlan_ = searchPlan{std::move(states), std::move(responsesJson)};
}

std::vector<std::string> FakeSlskd::createdSearches() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& s : searches_) ids.push_back(s.id);
  return ids;
}

std::vector<std::string> FakeSlskd::deletedSearches() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& s : searches_) {
    if (s.deleted) ids.push_back(s.id);
  }
  return ids;
}

void FakeSlskd::setTransfers(const std::string& user, std::vector<FakeTransfer> files) {
  std::lock_guard lock(mu_);
  // Replaces the whole entry, so a body from setTransfersBody goes too. The ids are then fixed by
  // file name while the places are still the original ones: the second file keeps the id ending in
  // 2 even after the first is removed from the list.
  auto& t = transfers_[user] = userTransfers{std::move(files), "", {}};
  for (size_t i = 0; i < t.files.size(); i++) t.ids[t.files[i].filename] = transferId(t, i);
}

void FakeSlskd::setTransfersBody(const std::string& user, std::string body) {
  std::lock_guard lock(mu_);
  // Creates the entry for a new user. While the body is not empty it is sent in place of the file
  // list, which stays stored underneath.
  transfers_[user].body = std::move(body);
}

void FakeSlskd::setTransferState(const std::string& user, const std::string& state) {
  std::lock_guard lock(mu_);
  for (auto& f : transfers_[user].files) f.state = state;
  // Runs after the states are changed, because it picks the files to write by their state.
  writeCompleted(user);
}

void FakeSlskd::setTransferState(const std::string& user, const std::string& filename,
                                 const std::string& state) {
  std::lock_guard lock(mu_);
  for (auto& f : transfers_[user].files) {
    if (f.filename == filename) f.state = state;
  }
  writeCompleted(user);
}

std::vector<FakeTransfer> FakeSlskd::transfers(const std::string& user) const {
  std::lock_guard lock(mu_);
  auto it = transfers_.find(user);
  // Looks up with find, so asking about an unknown user adds no entry.
  return it == transfers_.end() ? std::vector<FakeTransfer>{} : it->second.files;
}

std::string FakeSlskd::remoteDirectory(const std::string& filename) {
  // One backslash anywhere makes it the separator, and "/" is then an ordinary character:
  // "Music\A/B\01.flac" gives "Music\A/B". A name with no separator gives an empty directory.
  char sep = filename.find('\\') != std::string::npos ? '\\' : '/';
  size_t k = filename.rfind(sep);
  return k == std::string::npos ? "" : filename.substr(0, k);
}

void FakeSlskd::fail(Route route, int status, std::string body, int times) {
  std::lock_guard lock(mu_);
  // Replaces an earlier failure of the route, along with what was left of its count. Negative
  // times never run out, and 0 fails nothing.
  failures_[route] = failure{status, std::move(body), times};
}

void FakeSlskd::clearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void FakeSlskd::slowDown(Route route, Millis wait) {
  std::lock_guard lock(mu_);
  waits_[route] = wait;
}

std::vector<RecordedRequest> FakeSlskd::requests() const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& [r, req] : requests_) out.push_back(req);
  return out;
}

std::vector<RecordedRequest> FakeSlskd::requests(Route route) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& [r, req] : requests_) {
    if (r == static_cast<int>(route)) out.push_back(req);
  }
  return out;
}

// Routes on the raw request target, so that an encoded user name is seen as the one path segment
// it was sent as.
bool FakeSlskd::route(const httplib::Request& req, Route& r, std::string& arg) const {
  // These views point into req.target, so they must not outlive the request; what leaves the
  // method goes through arg as a decoded copy. On a false return r may already be set, as for a
  // POST to "application", and the caller must not use it.
  std::string_view path = req.target;
  path = path.substr(0, path.find('?'));
  std::string_view base = "/api/v0/";
  if (path.substr(0, prefix_.size()) != prefix_) return false;
  path.remove_prefix(prefix_.size());
  if (path.substr(0, base.size()) != base) return false;
  path.remove_prefix(base.size());
  auto after = [&](std::string_view head, std::string_view& rest) {
    if (path.substr(0, head.size()) != head) return false;
    rest = path.substr(head.size());
    return true;
  };
  std::string_view rest;
  if (path == "application") {
    r = Route::Application;
    return req.method == "GET";
  }
  if (path == "searches") {
    r = Route::CreateSearch;
    return req.method == "POST";
  }
  if (after("searches/", rest) && !rest.empty()) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      arg = percentDecode(rest);
      if (req.method == "GET")
        r = Route::GetSearch;
      else if (req.method == "DELETE")
        r = Route::DeleteSearch;
      else if (req.method == "PUT")
        r = Route::StopSearch;
      else
        return false;
      return true;
    }
    // The slash is part of the comparison, so nothing may follow "/responses".
    if (rest.substr(slash) == "/responses" && req.method == "GET") {
      arg = percentDecode(rest.substr(0, slash));
      r = Route::SearchResponses;
      return true;
    }
    return false;
  }
  if (after("transfers/downloads/", rest) && !rest.empty() &&
      rest.find('/') != std::string_view::npos) {
    // One transfer: the user and the id, each one segment.
    size_t slash = rest.find('/');
    std::string_view id = rest.substr(slash + 1);
    if (id.empty() || id.find('/') != std::string_view::npos || req.method != "DELETE")
      return false;
    // Both segments are decoded separately, after the split, so a "%2F" in a user name cannot move
    // the boundary. The newline joins them in the single arg, and the answer splits it again at
    // the first newline.
    arg = percentDecode(rest.substr(0, slash)) + '\n' + percentDecode(id);
    r = Route::CancelDownload;
    return true;
  }
  if (after("transfers/downloads/", rest) && !rest.empty() &&
      rest.find('/') == std::string_view::npos) {
    arg = percentDecode(rest);
    if (req.method == "POST")
      r = Route::QueueDownload;
    else if (req.method == "GET")
      r = Route::GetTransfers;
    else
      return false;
    return true;
  }
  return false;
}

void FakeSlskd::handle(const httplib::Request& req, httplib::Response& res) {
  Route r{};
  std::string arg;
  // The result decides whether r means anything: a request without a route is still recorded,
  // under -1, so that requests() lists it while requests(route) does not.
  bool known = route(req, r, arg);
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  rec.headers = req.headers;
  rec.body = req.body;

  Millis wait{0};
  {
    std::lock_guard lock(mu_);
    requests_.emplace_back(known ? static_cast<int>(r) : -1, std::move(rec));
    if (known) {
      if (auto it = waits_.find(r); it != waits_.end()) wait = it->second;
      // For the transfers route arg is the decoded user name. A wait set for that user replaces
      // the route's wait and is not added to it.
      if (auto it = userWaits_.find(arg); r == Route::GetTransfers && it != userWaits_.end())
        wait = it->second;
    }
  }
  // Sleeps without the lock, so other requests and the test itself go on meanwhile. The answer is
  // made after the wait and shows whatever the test changed during it.
  sleepFor(wait);

  std::lock_guard lock(mu_);
  // Checked before the route, so an unknown path without the right key gives 401 and not 404.
  if (!apiKey_.empty() && req.get_header_value("X-API-Key") != apiKey_) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    return;
  }
  if (!known) {
    res.status = 404;
    return;
  }
  // The search and download controllers consume JSON only.
  if (r != Route::GetTransfers && r != Route::CancelDownload && !jsonOrNone(req)) {
    res.status = 415;
    return;
  }
  if (auto it = failures_.find(r); it != failures_.end() && it->second.times != 0) {
    // Counts down positive values only: times = 2 fails two requests, reaches 0 and lets the third
    // through, while -1 stays as it is. Requests already turned away with 401 or 415 use up none
    // of the count.
    if (it->second.times > 0) it->second.times--;
    res.status = it->second.status;
    if (!it->second.body.empty())
      res.set_content(it->second.body, "application/json; charset=utf-8");
    return;
  }
  answer(r, arg, req, res);
}

// Holding mu_.
void FakeSlskd::answer(Route r, const std::string& arg, const httplib::Request& req,
                       httplib::Response& res) {
  switch (r) {
    case Route::CreateSearch:
    case Route::GetSearch:
    case Route::SearchResponses:
    case Route::DeleteSearch:
    case Route::StopSearch:
      return answerSearchRoute(r, arg, req, res);
    case Route::QueueDownload:
      return answerEnqueue(arg, req, res);
    case Route::GetTransfers: {
      auto it = transfers_.find(arg);
      // A body set by the test wins over the file list, even when that list is empty.
      if (it != transfers_.end() && !it->second.body.empty()) {
        res.status = 200;
        res.set_content(it->second.body, "application/json; charset=utf-8");
        return;
      }
      if (it == transfers_.end() || it->second.files.empty()) {
        res.status = 404;
        return;
      }
      res.status = 200;
      res.set_content(transfersJson(arg, it->second), "application/json; charset=utf-8");
      return;
    }
    case Route::CancelDownload: {
      // Cancelled, and with remove=true also taken out of the list.
      size_t nl = arg.find('\n');
      auto it = transfers_.find(arg.substr(0, nl));
      if (it == transfers_.end()) {
        res.status = 404;
        return;
      }
      auto& files = it->second.files;
      for (size_t i = 0; i < files.size(); i++) {
        // Compares with the id that the listing shows for the same place, so a client can cancel
        // with exactly what it read there.
        if (transferId(it->second, i) != arg.substr(nl + 1)) continue;
        if (req.get_param_value("remove") == "true")
          files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
        else
          files[i].state = "Completed, Cancelled";
        // Leaves the loop at once, which matters after the erase: the places of the later files
        // have shifted.
        res.status = 204;
        return;
      }
      res.status = 404;
      return;
    }
    case Route::Application:
      res.status = 200;
      res.set_content(
          "{\"version\":{\"full\":\"0.22.5.0\",\"current\":\"0.22.5\",\"isUpdateAvailable\":false},"
          "\"server\":{\"state\":\"Connected, LoggedIn\",\"isConnected\":true,"
          "\"isLoggedIn\":true}}",
          "application/json; charset=utf-8");
      return;
  }
}

// ---- Searches ----

void FakeSlskd::setTimedSearch(const std::string& searchText, std::vector<FakeResponse> responses) {
  std::lock_guard lock(mu_);
  // arrivedBy and timedEnd rely on this order. The sort is stable, so responses with equal times
  // arrive in the order the test gave them.
  std::stable_sort(responses.begin(), responses.end(),
                   [](const FakeResponse& a, const FakeResponse& b) { return a.after < b.after; });
  timedPlans_[searchText] = std::move(responses);
}

void FakeSlskd::setSpeed(double factor) {
  std::lock_guard lock(mu_);
  // A factor of zero or less falls back to 1, so that scaled never divides by zero. End times are
  // worked out afresh on each call, so a new speed also moves the ends of searches already
  // running.
  speed_ = factor > 0 ? factor : 1;
}

void FakeSlskd::refuseFile(const std::string& user, const std::string& filename) {
  std::lock_guard lock(mu_);
  refusals_.insert({user, filename});
}

void FakeSlskd::busy(Route route, int times) {
  fail(route, 429,
       "\"Only one concurrent operation is permitted. Wait until the previous request completes\"",
       times);
}

FakeSlskd::clock::duration FakeSlskd::scaled(Millis daemonTime) const {
  // At speed 100 a time-out of 15000 ms becomes 150 ms. The division is done in double, so that
  // short times are not rounded to whole milliseconds: 5 ms becomes 0.05 ms and not 0.
  return std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double, std::milli>(static_cast<double>(daemonTime.count()) / speed_));
}

// Counts from the front and stops at the first response still to come, which is right only because
// the arrivals are sorted. One due exactly at t counts as arrived.
size_t FakeSlskd::arrivedBy(const search& s, clock::time_point t) const {
  size_t n = 0;
  while (n < s.arrivals.size() && s.startedAt + scaled(s.arrivals[n].after) <= t) n++;
  return n;
}

std::string FakeSlskd::keptResponses(const search& s, size_t count) const {
  // A scripted search has no arrival times, so count is ignored and its whole array is given.
  if (!s.timed) return s.plan.responses;
  std::string out = "[";
  for (size_t i = 0; i < count && i < s.arrivals.size(); i++) {
    if (i) out += ",";
    // Joined as plain text, so each response must itself be valid JSON. With none the result is
    // "[]".
    out += s.arrivals[i].json;
  }
  return out + "]";
}

// When a running timed search ends by itself: at its response limit, or its time-out after the
// last response (every response restarts the timer).
bool FakeSlskd::timedEnd(const search& s, clock::time_point& end, std::string& state,
                         size_t& kept) const {
  // Queued searches have no end yet, and completed ones must not end twice.
  if (!s.timed || !s.started || s.completed) return false;
  // With arrivals at 100, 300 and 900 ms, a limit of 2 ends the search at 300 and keeps two
  // responses. With the default limit of 250 and time-out of 15000 ms it ends at 900 + 15000 =
  // 15900 and keeps all three. A limit of 0 means no limit.
  if (s.responseLimit > 0 && s.arrivals.size() >= s.responseLimit) {
    end = s.startedAt + scaled(s.arrivals[s.responseLimit - 1].after);
    state = "Completed, ResponseLimitReached";
    kept = s.responseLimit;
    return true;
  }
  Millis last = s.arrivals.empty() ? Millis(0) : s.arrivals.back().after;
  end = s.startedAt + scaled(last + s.timeout);
  state = "Completed, TimedOut";
  kept = s.arrivals.size();
  return true;
}

void FakeSlskd::completeSearch(search& s, const std::string& state, std::string saved) {
  // The one place that marks a search completed, so the final state and the saved responses are
  // always set along with it.
  s.completed = true;
  s.finalState = state;
  s.saved = std::move(saved);
}

void FakeSlskd::advanceSearches(clock::time_point now) {
  constexpr size_t kSlots = 2;
  // Queued searches take the free slots, oldest first, at the moment `at` the slot came free.
  auto startQueued = [this](clock::time_point at) {
    auto holdsSlot = [](const search& s) {
      // A scripted search has no clock of its own: removing its record frees its slot.
      return s.started && !s.completed && (s.timed || !s.deleted);
    };
    size_t running = std::count_if(searches_.begin(), searches_.end(), holdsSlot);
    for (auto& s : searches_) {
      if (running >= kSlots) break;
      if (!s.started && !s.completed) {
        s.started = true;
        // A slot may have come free before the search was made, and a search cannot start before
        // its creation, so the later of the two moments counts.
        s.startedAt = std::max(s.createdAt, at);
        running++;
      }
    }
  };
  // Ends one search per pass, the earliest first, since each end can start a queued search that
  // itself ends before now. Say two run until 100 and 200 ms, and a third, waiting since 50, has a
  // time-out of 50 and no responses. At 300 the first ends, the third runs from 100 to 150, and
  // only then does the second end at 200. Each pass completes a search, so the loop finishes.
  for (;;) {
    startQueued(now);  // a no-op unless a slot is free
    // The earliest search to end by itself before now, if any.
    search* next = nullptr;
    clock::time_point nextEnd;
    std::string nextState;
    size_t nextKept = 0;
    for (auto& s : searches_) {
      clock::time_point end;
      std::string state;
      size_t kept = 0;
      if (timedEnd(s, end, state, kept) && end <= now && (!next || end < nextEnd)) {
        next = &s;
        nextEnd = end;
        nextState = state;
        nextKept = kept;
      }
    }
    if (!next) return;
    completeSearch(*next, nextState, keptResponses(*next, nextKept));
    // Uses the moment the slot came free and not now, so the times do not depend on how often the
    // client polls.
    startQueued(nextEnd);
  }
}

// Holding mu_.
void FakeSlskd::answerSearchRoute(Route r, const std::string& arg, const httplib::Request& req,
                                  httplib::Response& res) {
  const auto now = clock::now();
  // Must come before the lookup and the answer, so that both see searches that have ended or
  // started since the last request.
  advanceSearches(now);
  // Deleted searches stay in the vector for createdSearches() and for their slot, but count as
  // unknown here. The pointer stays valid because only CreateSearch grows the vector, and that
  // route looks nothing up.
  auto find = [&](const std::string& id) -> search* {
    for (auto& s : searches_) {
      if (s.id == id && !s.deleted) return &s;
    }
    return nullptr;
  };
  search* s = r == Route::CreateSearch ? nullptr : find(arg);
  if (r != Route::CreateSearch && !s) {
    res.status = 404;
    return;
  }
  switch (r) {
    case Route::CreateSearch: {
      // Parses without exceptions: a malformed body gives a discarded value, which is no object,
      // so the text stays empty and the request gets 400.
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::string text;
      if (body.is_object() && body.contains("searchText") && body["searchText"].is_string())
        text = body["searchText"].get<std::string>();
      if (blank(text))
        return refuse(res, 400,
                      "The field SearchText can not be null, empty, or consist of only whitespace");
      search fresh;
      fresh.text = text;
      if (body.contains("id") && body["id"].is_string()) {
        fresh.id = body["id"].get<std::string>();
      } else {
        fresh.id = fmt::format("9c4c5b0e-1f0e-4a8e-9a56-{:012d}", nextId_++);
      }
      if (body.contains("searchTimeout") && body["searchTimeout"].is_number_integer())
        fresh.timeout = Millis(body["searchTimeout"].get<int64_t>());
      // A negative limit is not an unsigned number and is ignored, which leaves the default of
      // 250.
      if (body.contains("responseLimit") && body["responseLimit"].is_number_unsigned())
        fresh.responseLimit = body["responseLimit"].get<size_t>();
      // The text must match exactly, and a timed plan wins over a scripted one for the same text.
      if (auto timed = timedPlans_.find(text); timed != timedPlans_.end()) {
        fresh.timed = true;
        fresh.arrivals = timed->second;
      } else {
        auto plan = plans_.find(text);
        fresh.plan = plan == plans_.end() ? defaultPlan_ : plan->second;
      }
      fresh.createdAt = now;
      searches_.push_back(fresh);
      // Run again with the new search in the list, so that it takes a free slot at once and its
      // first answer says "InProgress". With both slots taken it says "Queued".
      advanceSearches(now);
      res.status = 200;
      res.set_content(searchJson(searches_.back()), "application/json; charset=utf-8");
      return;
    }
    case Route::GetSearch: {
      // Only polls of a running search use up scripted states. By default the first poll reports
      // "InProgress" and the second "Completed, TimedOut"; polls made while it was queued do not
      // count.
      if (s->started && !s->completed && !s->timed) {
        s->polls++;
        std::string state = stateAfter(s->plan.states, s->polls);
        if (state.find("Completed") != std::string::npos)
          completeSearch(*s, state, s->plan.responses);
        // If this poll completed the search, its slot goes to the oldest queued one now.
        advanceSearches(now);
      }
      res.status = 200;
      res.set_content(searchJson(*s), "application/json; charset=utf-8");
      return;
    }
    case Route::SearchResponses:
      // The daemon saves the responses only when the search completes.
      res.status = 200;
      res.set_content(s->completed ? s->saved : "[]", "application/json; charset=utf-8");
      return;
    case Route::StopSearch:
      if (s->completed) {
        res.status = 404;
        return;
      }
      // Read before the search is marked completed. One that never started saves nothing, a timed
      // one what has arrived by now, and a scripted one its full set.
      completeSearch(*s, "Completed, Cancelled",
                     !s->started ? "[]" : keptResponses(*s, arrivedBy(*s, now)));
      advanceSearches(now);
      res.status = 200;
      res.set_content(searchJson(*s), "application/json; charset=utf-8");
      return;
    case Route::DeleteSearch:
      // Only the record goes: a search still running keeps its slot until it ends.
      s->deleted = true;
      // Deleting a running scripted search frees its slot, so a queued one may start here.
      advanceSearches(now);
      res.status = 204;
      return;
    default:
      return;
  }
}

// Holding mu_.
std::string FakeSlskd::searchJson(const search& s) const {
  std::string state = s.completed  ? s.finalState
                      : !s.started ? "Queued"
                      : s.timed    ? "InProgress"
                                   : stateAfter(s.plan.states, s.polls);
  // While a search runs the daemon counts what has come; it keeps the responses only at the end.
  std::string counted = s.completed            ? s.saved
                        : s.timed && s.started ? keptResponses(s, arrivedBy(s, clock::now()))
                                               : "[]";
  size_t responses = 0, files = 0;
  // The counts come from the responses themselves: two peers with three files each give
  // responseCount 2 and fileCount 6. Text that does not parse counts as zero.
  auto list = nlohmann::json::parse(counted, nullptr, false);
  if (list.is_array()) {
    responses = list.size();
    for (const auto& r : list) {
      if (r.is_object() && r.contains("files") && r["files"].is_array()) files += r["files"].size();
    }
  }
  ojson j = ojson::object();
  if (s.completed) j["endedAt"] = "2026-12-21T07:25:19.8836971Z";
  j["fileCount"] = files;
  j["id"] = s.id;
  j["isComplete"] = s.completed;
  j["lockedFileCount"] = 0;
  j["responseCount"] = responses;
  // Left empty even after completion; the responses are handed out by their own route.
  j["responses"] = ojson::array();
  j["searchText"] = s.text;
  if (s.started) j["startedAt"] = "2026-12-21T07:25:01.0534112Z";
  j["state"] = state;
  j["token"] = 1784560931;
  return dump(j);
}

// ---- Download requests ----

// Holding mu_. Each file is queued, or listed in "failed" by name (the form of 0.24.5): one the
// test refused, or one already in progress.
void FakeSlskd::answerEnqueue(const std::string& userName, const httplib::Request& req,
                              httplib::Response& res) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_array() || body.empty()) return refuse(res, 400, "At least one file is required");
  // Checks every entry before changing anything, so a request with one bad file queues none of
  // them.
  for (const auto& f : body) {
    if (!f.is_object() || !f.contains("filename") || !f["filename"].is_string())
      return refuse(res, 400, "The Filename field is required.");
  }
  ojson enqueued = ojson::array();
  ojson failed = ojson::array();
  auto& user = transfers_[userName];
  // Drops a body set by the test, which would otherwise hide the newly queued files from the
  // listing.
  user.body.clear();
  for (const auto& f : body) {
    FakeTransfer t;
    t.filename = f["filename"].get<std::string>();
    if (f.contains("size") && f["size"].is_number_integer()) t.size = f["size"].get<int64_t>();
    if (refusals_.count({userName, t.filename})) {
      failed.push_back(t.filename);
      continue;
    }
    auto same = std::find_if(user.files.begin(), user.files.end(),
                             [&](const FakeTransfer& x) { return x.filename == t.filename; });
    if (same != user.files.end() && same->state.find("Completed") == std::string::npos) {
      failed.push_back(t.filename);  // "Skipped: Already in progress"
      continue;
    }
    if (same == user.files.end()) {
      user.ids[t.filename] = fmt::format("3f1d6c2a-8b7e-4d0b-9a1e-{:012d}", nextId_++);
      user.files.push_back(t);
      // push_back may move the vector's storage, so the iterator is taken again before its place
      // is worked out below.
      same = user.files.end() - 1;
    }
    ojson one = ojson::object();
    one["id"] = transferId(user, static_cast<size_t>(same - user.files.begin()));
    one["username"] = userName;
    one["direction"] = "Download";
    one["filename"] = t.filename;
    one["size"] = t.size;
    one["state"] = "Queued, Locally";
    one["requestedAt"] = kStamp;
    one["bytesTransferred"] = 0;
    one["averageSpeed"] = 0;
    one["attempts"] = 0;
    one["removed"] = false;
    one["bytesRemaining"] = t.size;
    one["percentComplete"] = 0;
    enqueued.push_back(std::move(one));
  }
  ojson answer = ojson::object();
  answer["enqueued"] = std::move(enqueued);
  answer["failed"] = std::move(failed);
  // Stays 201 even if every file was refused; the client has to read "failed" to learn of it.
  res.status = 201;
  res.set_content(dump(answer), "application/json; charset=utf-8");
}

std::string FakeSlskd::transferId(const userTransfers& t, size_t place) {
  // Goes by name, so an id survives changes of place. A file without a stored id gets one from its
  // place, counted from 1: place 0 ends in 000000000001.
  auto it = t.ids.find(t.files[place].filename);
  return it == t.ids.end() ? fmt::format("3f1d6c2a-8b7e-4d0b-9a1e-{:012d}", place + 1) : it->second;
}

std::string FakeSlskd::transfersJson(const std::string& user, const userTransfers& t) const {
  ojson dirs = ojson::array();
  // The map sorts its keys, so this list keeps the directories in the order in which their first
  // file appears.
  std::vector<std::string> order;
  std::map<std::string, ojson> byDir;
  size_t n = 0;
  for (const auto& f : t.files) {
    std::string dir = remoteDirectory(f.filename);
    if (!byDir.count(dir)) {
      order.push_back(dir);
      byDir[dir] = ojson::array();
    }
    // Only success counts as transferred. A cancelled download, though completed, still shows 0
    // bytes and 0 percent.
    bool done = f.state == "Completed, Succeeded";
    ojson one = ojson::object();
    // Counts over all directories, so the number is the file's place in t.files, as the cancel
    // route uses it.
    one["id"] = transferId(t, n++);
    one["username"] = user;
    one["direction"] = "Download";
    one["filename"] = f.filename;
    if (!f.localFilename.empty()) one["localFilename"] = f.localFilename;
    one["size"] = f.size;
    one["state"] = f.state;
    one["requestedAt"] = kStamp;
    one["enqueuedAt"] = kStamp;
    one["bytesTransferred"] = done ? f.size : 0;
    one["averageSpeed"] = done ? 1887937.4 : 0.0;
    one["attempts"] = 1;
    one["removed"] = false;
    one["bytesRemaining"] = done ? 0 : f.size;
    one["percentComplete"] = done ? 100 : 0;
    byDir[dir].push_back(std::move(one));
  }
  for (const auto& dir : order) {
    ojson d = ojson::object();
    d["directory"] = dir;
    // Must be read before the next line moves the array away.
    d["fileCount"] = byDir[dir].size();
    d["files"] = std::move(byDir[dir]);
    dirs.push_back(std::move(d));
  }
  ojson j = ojson::object();
  j["username"] = user;
  j["directories"] = std::move(dirs);
  return dump(j);
}

}  // namespace tw::testing
