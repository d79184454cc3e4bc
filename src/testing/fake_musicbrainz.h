// A stand-in for the MusicBrainz web service on 127.0.0.1: every GET is answered by the test's
// function, and MUSICBRAINZ_URL points at it for the fake's life. Used by tests and benchmarks.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace tw::testing {

class FakeMusicBrainz {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Every answer: `status` with `body` as application/json.
  static Answer always(int status, std::string body);

  explicit FakeMusicBrainz(Answer answer);
  FakeMusicBrainz(const FakeMusicBrainz&) = delete;
  FakeMusicBrainz& operator=(const FakeMusicBrainz&) = delete;

  std::string url() const { return server_.url(); }
  // Every request in arrival order, and the path with query of each.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const;
  // When each request arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;

  // The body of one case of the recorded error answers (mb-errors.json), such as
  // "503_rate_limited".
  static std::string errorSample(const std::string& name);

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  FakeServer server_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace tw::testing
