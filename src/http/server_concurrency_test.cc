/*
 * Drives an in-process server over real sockets and checks how it shares workers, connections and
 * body budget under load. Several tests hold handlers at a Gate, wait until the expected number
 * are inside, probe the server in that state, then open the gate so the client threads can be
 * joined. Replies repeat the path or body size, so a wrong answer is not counted as a success.
 * What client threads record is either atomic or read only after they are joined.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "http/http.h"
#include "testing/testing.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Gate;
using testing::LocalServer;
using testing::rawConnect;

void hello(const httpRequest& req, httpResponse& res) {
  res.setContent("hello " + req.path, "text/plain");
}

TEST(ServerConcurrency, BlockedHandlersAndIdleConnectionsDontHoldUpOthers) {
  constexpr int blocked = 64, idle = 64;
  Gate gate;
  LocalServer srv([&](const httpRequest& req, httpResponse& res) {
    if (req.path == "/block") gate.pass();
    hello(req, res);
  });

  std::vector<int> idleSockets;
  for (int i = 0; i < idle; i++) idleSockets.push_back(rawConnect(srv.port()));
  std::vector<std::thread> clients;
  std::atomic<int> done{0};
  for (int i = 0; i < blocked; i++) {
    clients.emplace_back([&] {
      auto c = srv.client();
      // The reply comes only after the gate opens, so this must outlast getting all 64 handlers
      // inside plus the `/other` request.
      c.set_read_timeout(30);
      auto res = c.Get("/block");
      if (res && res->body == "hello /block") done++;
    });
  }
  // Kept in a variable, not asserted here: an early return would destroy joinable threads, which
  // ends the process, and leave the gate shut.
  bool allInside = gate.waitInside(blocked);
  std::string other;
  if (allInside) {
    if (auto res = srv.client().Get("/other")) other = res->body;
  }
  gate.open();
  for (auto& t : clients) t.join();
  for (int fd : idleSockets) ::close(fd);
  ASSERT_TRUE(allInside) << "not every handler started";
  EXPECT_EQ(other, "hello /other");
  EXPECT_EQ(done, blocked);
}

TEST(ServerConcurrency, RequestsBeyondTheWorkersAndTheirQueueAreBusy) {
  serverLimits limits;
  limits.maxWorkers = 1;
  limits.maxQueuedRequests = 1;
  Gate gate;
  LocalServer srv(
      [&](const httpRequest& req, httpResponse& res) {
        if (req.path == "/block") gate.pass();
        hello(req, res);
      },
      limits);
  std::thread first([&] { srv.client().Get("/block"); });
  ASSERT_TRUE(gate.waitInside(1));
  std::string queuedBody;
  std::thread queued([&] {
    if (auto res = srv.client().Get("/queued")) queuedBody = res->body;
  });
  // The queued one is in before the third arrives.
  std::this_thread::sleep_for(100ms);
  // Must finish before the gate opens. `/block` holds the one worker and `/queued` the one queue
  // place, so this request finds neither free; opening first could let it be served.
  auto busy = srv.client().Get("/third");
  gate.open();
  first.join();
  queued.join();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "service busy\n");
  EXPECT_EQ(queuedBody, "hello /queued");
}

TEST(ServerConcurrency, ManyClientsKeepingTheirConnections) {
  LocalServer srv(hello);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; i++) {
    // `i` is captured by value because the loop changes it while the thread runs.
    clients.emplace_back([&, i] {
      auto c = srv.client();
      c.set_keep_alive(true);
      for (int k = 0; k < 25; k++) {
        std::string path = "/" + std::to_string(i) + "/" + std::to_string(k);
        // Alternating GET and POST on one connection means a body left partly unread would spoil
        // the next request.
        auto res = k % 2 ? c.Post(path, "x", "text/plain") : c.Get(path);
        if (res && res->body == "hello " + path) answered++;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 16 * 25);
}

// Connections are spread over several serving threads, and still share one budget of bodies:
// never more in flight than it holds, and every request answered, early ones included.
TEST(ServerConcurrency, ServingThreadsShareOneBudgetOfBodies) {
  ASSERT_GT(httpServer::servingThreads(), 1u);
  serverLimits limits;
  // Bodies are 400 bytes, so two fit (800) and a third would make 1200; twelve clients therefore
  // compete for room.
  limits.bodyBudget = 1000;
  std::atomic<size_t> inFlight{0}, most{0};
  httpServer server(
      [&](const httpRequest& req, httpResponse& res) {
        // The atomic `+=` returns the new total, so `now` includes this request.
        size_t now = inFlight += req.body.size();
        // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`,
        // so the loop ends once another thread has stored a larger value.
        for (size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Holds the body long enough for handlers to overlap; otherwise the peak might never
        // approach the budget.
        std::this_thread::sleep_for(5ms);
        inFlight -= req.body.size();
        res.setContent("took " + std::to_string(req.body.size()), "text/plain");
      },
      limits,
      [](const httpRequest& req, httpResponse& res) {
        // False passes the request on to the main handler; true means the answer is complete here,
        // so early bodies never enter `inFlight`.
        if (req.path != "/early") return false;
        res.setContent("early " + std::to_string(req.body.size()), "text/plain");
        return true;
      });
  auto port = server.bind("127.0.0.1:0");
  ASSERT_TRUE(port);
  std::thread serving([&] { (void)server.serve(); });
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; i++) {
    clients.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", *port);
      c.set_keep_alive(true);
      c.set_read_timeout(20);
      for (int k = 0; k < 10; k++) {
        // Client 0 sends early requests at k = 0, 3, 6, 9 and client 1 at 2, 5, 8, so both kinds
        // mix on each connection and across clients.
        bool early = (i + k) % 3 == 0;
        auto res = c.Post(early ? "/early" : "/late", std::string(400, 'x'), "text/plain");
        if (res && res->status == 200 && res->body == (early ? "early 400" : "took 400"))
          answered++;
      }
    });
  }
  for (auto& t : clients) t.join();
  server.stop();
  serving.join();
  EXPECT_EQ(answered, 12 * 10);
  EXPECT_LE(most, limits.bodyBudget);
  // Without this, the upper bound would also hold if no body had ever been counted.
  EXPECT_GT(most, 0u);
}

TEST(ServerConcurrency, WhenEveryConnectionIsBusyNewOnesWaitInTheBacklog) {
  Gate gate;
  serverLimits limits;
  limits.maxConnections = 2;
  LocalServer srv(
      [&](const httpRequest& req, httpResponse& res) {
        if (req.path == "/block") gate.pass();
        hello(req, res);
      },
      limits);
  // The handlers go before the server stops, however the test ends.
  struct openAtEnd {
    Gate& g;
    // Declared after `srv`, so destroyed before it, even when a failed ASSERT returns early.
    ~openAtEnd() { g.open(); }
  } atEnd{gate};

  // Two kept-alive connections whose requests are with the handler.
  std::vector<int> busy;
  for (int i = 0; i < 2; i++) {
    busy.push_back(rawConnect(srv.port()));
    std::string ask = "GET /block HTTP/1.1\r\nHost: t\r\n\r\n";
    ::send(busy.back(), ask.data(), ask.size(), MSG_NOSIGNAL);
  }
  ASSERT_TRUE(gate.waitInside(2));
  std::atomic<bool> answered{false};
  std::thread third([&] {
    auto res = srv.client().Get("/third");
    answered = res && res->body == "hello /third";
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(answered);
  EXPECT_EQ(srv.server().openConnections(), 2u);
  // The answered connections stay open for their next request; the one that has waited longest
  // makes room.
  gate.open();
  third.join();
  EXPECT_TRUE(answered);
  for (int fd : busy) ::close(fd);
}

// Connections that each sent part of a request head and then nothing more.
std::vector<int> slowConnections(int port, size_t n) {
  std::vector<int> fds;
  // No blank line ends the head, so the request stays incomplete.
  const std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ";
  for (size_t i = 0; i < n; i++) {
    int fd = rawConnect(port);
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

// Whether the server has closed `fd` (without waiting).
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  // A readable socket whose `recv` gives 0 or an error has been closed or reset. If data is
  // waiting, one byte is consumed and the answer is false.
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(ServerConcurrency, ThousandsOfSlowConnectionsDontStarveANormalRequest) {
  // Each connection is a file on both sides here.
  size_t files = raiseFileLimit();
  // Two files per connection, with 300 left for everything else: a limit of 1300 gives 500, the
  // least accepted below, and 4300 or more gives 2000.
  const size_t n = std::min<size_t>(2000, (files - 300) / 2);
  ASSERT_GE(n, 500u) << "too few files allowed: " << files;

  {
    LocalServer srv(hello);  // the service's own limits: all of them are kept
    auto fds = slowConnections(srv.port(), n);
    // Polled because a client's connect can finish before the server has counted the connection.
    EXPECT_TRUE(eventually([&] { return srv.server().openConnections() == n; }))
        << srv.server().openConnections();
    auto res = srv.client().Get("/normal");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "hello /normal");
    for (int fd : fds) ::close(fd);
  }

  // Room for half of them: the ones that have waited longest make room for newer ones.
  serverLimits limits;
  limits.maxConnections = n / 2;
  LocalServer srv(hello, limits);
  auto fds = slowConnections(srv.port(), n);
  auto res = srv.client().Get("/normal");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello /normal");
  EXPECT_LE(srv.server().openConnections(), limits.maxConnections);
  // The first socket has waited longest, so it is among those dropped; the last is the newest slow
  // one and must survive the normal request too.
  EXPECT_TRUE(eventually([&] { return closedByServer(fds.front()); }));
  EXPECT_FALSE(closedByServer(fds.back()));
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace tw
