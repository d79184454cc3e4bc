#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "testing/testing.h"

namespace tw {
namespace {

// Thousands of requests of many threads at once to two services through the kept connections,
// while they are closed now and then: every request gets its own answer, and no kept transfer
// serves two threads at once (ThreadSanitizer watches libcurl's handles change hands).
TEST(HttpClientConcurrency, KeptConnectionsServeOneThreadAtATime) {
  testing::FakeServer one, two;
  for (auto* fake : {&one, &two}) {
    fake->server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("n"), "text/plain");
    });
    fake->start();
  }
  constexpr int kThreads = 16;
  constexpr int kEach = 250;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string n = std::to_string(t * kEach + i);
        const auto& fake = (t + i) % 2 ? one : two;
        outgoingRequest req;
        req.url = fake.url() + "/echo?n=" + n;
        if (i % 3 == 0) req.deadlineMs = 10000;
        auto resp = httpDo(req);
        if (!resp || resp->status != 200 || resp->body != n) wrong++;
        if (t == 0 && i % 25 == 0) httpCloseIdleConnections();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0) << "of " << kThreads * kEach << " requests";
}

}  // namespace
}  // namespace tw
