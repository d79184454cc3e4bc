#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "testing/testing.h"

namespace tw {
namespace {

// Many threads at once through the kept connections, while they are closed now and then: every
// request gets its own answer.
TEST(HttpClientConcurrency, RequestsOfManyThreadsShareThePoolSafely) {
  testing::FakeServer fake;
  fake.server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("n"), "text/plain");
  });
  fake.start();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        std::string n = std::to_string(t * 100 + i);
        auto resp = httpGet(fake.url() + "/echo?n=" + n);
        if (!resp || resp->status != 200 || resp->body != n) wrong++;
        if (t == 0 && i % 5 == 0) httpCloseIdleConnections();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tw
