/*
 * Serves every GET on a local server through the test's function, noting the arrival time first.
 */
#include "testing/fake_musicbrainz.h"

#include <nlohmann/json.hpp>

namespace tw::testing {

FakeMusicBrainz::Answer FakeMusicBrainz::always(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

FakeMusicBrainz::FakeMusicBrainz(Answer answer) : answer_(std::move(answer)) {
  server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      // The lock ends before answer_ runs, so a slow answer delays neither the noting of other
      // requests nor a call to arrivals().
      std::lock_guard lock(mu_);
      arrivals_.push_back(std::chrono::steady_clock::now());
    }
    answer_(req, res);
  });
  server_.start();
  // Set after start(), when the server is listening at the address that url() gives.
  env_ = std::make_unique<ScopedEnv>("MUSICBRAINZ_URL", server_.url());
}

std::vector<std::string> FakeMusicBrainz::targets() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.target);
  return out;
}

std::vector<std::chrono::steady_clock::time_point> FakeMusicBrainz::arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

std::string FakeMusicBrainz::errorSample(const std::string& name) {
  return nlohmann::json::parse(peerSample("mb-errors.json"))[name].dump();
}

}  // namespace tw::testing
