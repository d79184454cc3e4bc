#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "http/http.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::exchange;
using ::testing::HasSubstr;
using testing::LocalServer;
using testing::rawConnect;
using testing::rawRequest;
using ::testing::StartsWith;
using testing::statusLines;

// Answers "METHOD TARGET BODY"; "/slow" first waits a little.
void echo(const httpRequest& req, httpResponse& res) {
  if (req.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  res.setContent(req.method + " " + req.target + " " + req.body, "text/plain");
}

// Sends `data` from a thread of its own (stopping at the first failed write) while the answer is
// read, and returns what was read until the server closed the connection.
std::string sendWhileReading(int port, const std::string& head, const std::string& data) {
  int fd = rawConnect(port);
  std::thread writer([&] {
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    for (size_t at = 0; at < data.size();) {
      ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  });
  std::string out = exchange(fd, "");
  writer.join();
  ::close(fd);
  return out;
}

TEST(Server, HeaderFloodsAreRefused) {
  LocalServer srv(echo);
  auto fields = [](int n) {
    std::string h;
    for (int i = 0; i < n; i++) h += "X-F" + std::to_string(i) + ": v\r\n";
    return h;
  };
  // Host and 99 more make 100 fields: the most a request may have.
  EXPECT_THAT(rawRequest(srv.port(), "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                         fields(98) + "\r\n"),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  std::string tooMany =
      rawRequest(srv.port(), "GET / HTTP/1.1\r\nHost: t\r\n" + fields(100) + "\r\n");
  EXPECT_THAT(tooMany, StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_THAT(tooMany, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(tooMany, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(tooMany, EndsWith("\r\n\r\nrequest header fields too large\n"));

  // One long field, and 64 MB of header lines that never end.
  std::string longField =
      "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(40 << 10, 'c') + "\r\n\r\n";
  EXPECT_THAT(rawRequest(srv.port(), longField), StartsWith("HTTP/1.1 431 "));
  std::string line = "X-Flood: " + std::string(1000, 'f') + "\r\n";
  std::string flood;
  while (flood.size() < (64 << 20)) flood += line;
  EXPECT_THAT(sendWhileReading(srv.port(), "GET / HTTP/1.1\r\nHost: t\r\n", flood),
              StartsWith("HTTP/1.1 431 "));
}

TEST(Server, BodiesOverTheCapAreRefusedHoweverSent) {
  LocalServer srv(echo);
  const size_t cap = serverLimits().maxBodyBytes;
  // A declared length over the cap is refused before any of the body is read.
  std::string declared = rawRequest(srv.port(), "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                                    std::to_string(cap + 1) + "\r\n\r\n");
  EXPECT_THAT(declared, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  EXPECT_THAT(declared, EndsWith("\r\n\r\nrequest body too large\n"));

  std::string exact(cap, 'b');
  std::string fits = sendWhileReading(srv.port(),
                                      "POST /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                      "Content-Length: " +
                                          std::to_string(cap) + "\r\n\r\n",
                                      exact);
  EXPECT_THAT(fits, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(fits, EndsWith("POST /x " + exact));

  // Chunked: 64 MB in 64 KB chunks is cut off once the cap is passed.
  std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  std::string chunks;
  while (chunks.size() < (64 << 20)) chunks += chunk;
  std::string chunked = sendWhileReading(
      srv.port(), "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", chunks);
  EXPECT_THAT(chunked, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(chunked, EndsWith("request body too large\n"));

  EXPECT_THAT(rawRequest(srv.port(),
                         "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                         "Connection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
              EndsWith("POST /c hello world"));
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  LocalServer srv(echo);
  std::string out = rawRequest(srv.port(),
                               "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"
                               "POST /run HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nx=1"
                               "FOO /b HTTP/1.1\r\nHost: t\r\n\r\n"
                               "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "2\r\nhi\r\n0\r\n\r\n"
                               "GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(statusLines(out), ElementsAre("HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                            "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"));
  std::vector<size_t> at;
  for (const char* body : {"GET /slow ", "POST /run x=1", "FOO /b ", "POST /c hi", "GET /last "})
    at.push_back(out.find(body));
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0) << out;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << out;
}

// Requests the early handler takes are answered on the serving thread, in their turn among the
// ones that go to the workers, HEAD without the body, and a body they come with given back.
TEST(Server, EarlyAnswersNeedNoWorkerAndKeepTheOrder) {
  serverLimits limits;
  limits.bodyBudget = 100;
  httpServer server(echo, limits, [](const httpRequest& req, httpResponse& res) {
    if (req.path != "/kept") return false;
    res.setSharedContent(std::make_shared<const std::string>("kept " + req.body), "text/plain");
    return true;
  });
  auto port = server.bind("127.0.0.1:0");
  ASSERT_TRUE(port);
  std::thread serving([&] { (void)server.serve(); });
  std::string kept = rawRequest(
      *port,
      "GET /kept HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /kept HTTP/1.1\r\nHost: t\r\nContent-Length: 80\r\n\r\n" +
          std::string(80, 'x') + "POST /kept HTTP/1.1\r\nHost: t\r\nContent-Length: 80\r\n\r\n" +
          std::string(80, 'y') + "HEAD /kept HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(server.workerThreads(), 0u);
  EXPECT_THAT(statusLines(kept), ElementsAre("HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                             "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"));
  EXPECT_THAT(kept, HasSubstr("kept " + std::string(80, 'y')));
  EXPECT_THAT(kept, EndsWith("Content-Length: 5\r\nConnection: close\r\n\r\n"));

  std::string mixed = rawRequest(*port,
                                 "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"
                                 "GET /kept HTTP/1.1\r\nHost: t\r\n\r\n"
                                 "GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::vector<size_t> at;
  for (const char* body : {"GET /slow ", "kept ", "GET /last "}) at.push_back(mixed.find(body));
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0) << mixed;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << mixed;
  server.stop();
  serving.join();
}

// Large shared bodies leave from a file of their bytes: whole, in turn, and each its own.
TEST(Server, LargeSharedBodiesAreSentWhole) {
  auto big = std::make_shared<const std::string>(std::string(3 << 20, 'a') + "end");
  auto other = std::make_shared<const std::string>(std::string(200 << 10, 'b') + "end");
  LocalServer srv([&](const httpRequest& req, httpResponse& res) {
    res.setSharedContent(req.path == "/other" ? other : big, "text/plain");
  });
  std::string ask =
      "GET /big HTTP/1.1\r\nHost: t\r\n\r\nHEAD /big HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /other HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  std::string out = rawRequest(srv.port(), ask);
  EXPECT_THAT(statusLines(out), ElementsAre("HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                            "HTTP/1.1 200 OK"));
  std::string bigHead = "Content-Length: " + std::to_string(big->size()) + "\r\n\r\n";
  size_t first = out.find(bigHead);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.compare(first + bigHead.size(), big->size(), *big), 0);
  size_t afterHead = out.find(bigHead, first + bigHead.size() + big->size());
  ASSERT_NE(afterHead, std::string::npos);  // HEAD: no body follows
  std::string otherHead = "Content-Length: " + std::to_string(other->size()) + "\r\n\r\n";
  size_t second = out.find(otherHead);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(afterHead + bigHead.size(), out.find("HTTP/1.1", afterHead));
  EXPECT_EQ(out.compare(second + otherHead.size(), other->size(), *other), 0);
  EXPECT_THAT(out, EndsWith("\r\n\r\n" + *big));
}

TEST(Server, AHalfClosedConnectionIsAnswered) {
  LocalServer srv(echo);
  int fd = rawConnect(srv.port());
  std::string two = "GET /one HTTP/1.1\r\nHost: t\r\n\r\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  ::shutdown(fd, SHUT_WR);
  std::string out = exchange(fd, "");
  ::close(fd);
  EXPECT_THAT(statusLines(out), ElementsAre("HTTP/1.1 200 OK", "HTTP/1.1 200 OK"));
  EXPECT_THAT(out, EndsWith("GET /two "));
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBody) {
  LocalServer srv(echo);
  int fd = rawConnect(srv.port());
  auto headEnds = [](const std::string& out) { return out.find("\r\n\r\n") != std::string::npos; };
  EXPECT_EQ(exchange(fd,
                     "POST /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                     "Content-Length: 4\r\n\r\n",
                     headEnds),
            "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_THAT(
      exchange(fd, "body",
               [](const std::string& out) { return out.find("body") != std::string::npos; }),
      EndsWith("POST /e body"));
  ::close(fd);
  // A body that would be refused is refused at once.
  EXPECT_THAT(rawRequest(srv.port(),
                         "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                         "Content-Length: 99999999\r\n\r\n"),
              StartsWith("HTTP/1.1 413 "));
}

TEST(Server, MalformedRequestsGet400) {
  LocalServer srv(echo);
  for (const char* request : {
           "GARBAGE\r\n\r\n",
           "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
           // No length a server can trust: the rest could be read as another request.
           "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
       }) {
    std::string out = rawRequest(srv.port(), request);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << request;
    EXPECT_THAT(out, EndsWith("\r\n\r\nmalformed request\n")) << request;
  }
}

TEST(Server, AnswersCarryTheirLengthAndCloseWhenAsked) {
  LocalServer srv([](const httpRequest& req, httpResponse& res) {
    if (req.path == "/throw") throw std::runtime_error("boom");
    res.setHeader("Content-Length", "999");
    res.setHeader("Connection", "keep-alive");
    if (req.path == "/shared")
      res.setSharedContent(std::make_shared<const std::string>("hello"), "text/plain");
    else
      res.setContent("hello", "text/plain");
  });
  // HEAD: the headers of the GET without the body, so the next answer follows at once. A shared
  // body goes out like one of the answer's own.
  for (std::string path : {"/", "/shared"}) {
    std::string out =
        rawRequest(srv.port(), "HEAD " + path + " HTTP/1.1\r\nHost: t\r\n\r\nGET " + path +
                                   " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
              "Connection: close\r\n\r\nhello")
        << path;
  }
  // HTTP/1.0 closes unless asked to keep the connection.
  EXPECT_THAT(rawRequest(srv.port(), "GET / HTTP/1.0\r\n\r\n"),
              HasSubstr("\r\nConnection: close\r\n"));
  std::string thrown =
      rawRequest(srv.port(), "GET /throw HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(thrown, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_THAT(thrown, EndsWith("internal server error\n"));
}

TEST(Server, AnIncompleteHeadIsCutOffAtTheDeadline) {
  serverLimits limits;
  limits.headDeadline = std::chrono::milliseconds(200);
  LocalServer srv(echo, limits);
  auto started = std::chrono::steady_clock::now();
  int slow = rawConnect(srv.port());
  int idle = rawConnect(srv.port());
  // The client sends a line now and then, never the whole head.
  std::string out = exchange(slow, "GET / HTTP/1.1\r\nHost: t\r\n");
  std::string none = exchange(idle, "");
  auto took = std::chrono::steady_clock::now() - started;
  ::close(slow);
  ::close(idle);
  EXPECT_EQ(out, "");
  EXPECT_EQ(none, "");
  EXPECT_LT(took, std::chrono::seconds(5));  // closed, not given up on by the reading side
  // A keep-alive connection gets the whole deadline again after each answer.
  int fd = rawConnect(srv.port());
  auto ends = [](const std::string& s) { return s.find("GET /k ") != std::string::npos; };
  EXPECT_THAT(exchange(fd, "GET /k HTTP/1.1\r\nHost: t\r\n\r\n", ends), EndsWith("GET /k "));
  EXPECT_EQ(exchange(fd, ""), "");
  ::close(fd);
}

// Bodies in flight share one budget: a request whose body does not fit waits for room, in order,
// and is refused once it has waited as long as a body may take.
TEST(Server, BodiesShareOneBudget) {
  serverLimits limits;
  limits.bodyBudget = 1000;
  LocalServer srv(echo, limits);
  auto post = [](int length) {
    return "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  auto answered = [](const std::string& text) {
    return [text](const std::string& s) { return s.find(text) != std::string::npos; };
  };
  int first = rawConnect(srv.port());
  std::string head = post(800) + std::string(100, 'a');
  ASSERT_EQ(::send(first, head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its head is in first
  std::string waiting;
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    int fd = rawConnect(srv.port());
    waiting = exchange(fd, post(800) + std::string(800, 'b'),
                       answered("POST /b " + std::string(800, 'b')));
    secondDone = true;
    ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(secondDone);  // no room for it while the first body is in flight
  EXPECT_THAT(exchange(first, std::string(700, 'a'), answered(std::string(800, 'a'))),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  second.join();
  EXPECT_THAT(waiting, StartsWith("HTTP/1.1 200 OK\r\n"));
  ::close(first);

  // Bodies that fit together go in together: two of 400 bytes.
  std::string both =
      rawRequest(srv.port(), post(400) + std::string(400, 'c') + post(400) + std::string(400, 'd') +
                                 "GET /end HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(statusLines(both),
              ElementsAre("HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"));
}

TEST(Server, ARequestWaitingForRoomForItsBodyIsRefusedAtTheBodyDeadline) {
  serverLimits limits;
  limits.bodyBudget = 1000;
  limits.bodyDeadline = std::chrono::milliseconds(300);
  testing::Gate gate;
  // A body counts until its handler is done: this one holds most of the budget meanwhile.
  LocalServer srv(
      [&](const httpRequest& req, httpResponse& res) {
        if (req.path == "/hold") gate.pass();
        echo(req, res);
      },
      limits);
  int holder = rawConnect(srv.port());
  std::string held =
      "POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 900\r\n\r\n" + std::string(900, 'x');
  ASSERT_EQ(::send(holder, held.data(), held.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(held.size()));
  ASSERT_TRUE(gate.waitInside(1));
  std::string refused =
      rawRequest(srv.port(), "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 200\r\n\r\n" +
                                 std::string(200, 'y'));
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(refused, EndsWith("\r\n\r\nservice busy\n"));
  gate.open();
  EXPECT_THAT(
      exchange(holder, "", [](const std::string& s) { return s.find("xxx") != std::string::npos; }),
      StartsWith("HTTP/1.1 200 OK\r\n"));
  ::close(holder);
  // Room again once the held body's handler is done.
  EXPECT_THAT(rawRequest(srv.port(),
                         "POST /b HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                         "Content-Length: 2\r\n\r\nok"),
              StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST(Server, BindErrors) {
  LocalServer first(echo);
  httpServer second(echo);
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  auto port = second.bind(addr);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(second.bind("127.0.0.1:x").error().text(), "listen tcp 127.0.0.1:x: invalid port");
  EXPECT_EQ(second.bind("127.0.0.1:70000").error().text(),
            "listen tcp 127.0.0.1:70000: invalid port");
}

TEST(Server, StopsWithoutServingAndServesNothingAfterStop) {
  httpServer server(echo);
  ASSERT_TRUE(server.bind("127.0.0.1:0"));
  server.stop();
  EXPECT_FALSE(server.serve());  // returns at once
}

}  // namespace
}  // namespace tw
