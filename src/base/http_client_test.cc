#include "base/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// How many times the request carried the header (names compared without regard to case).
size_t headerCount(const testing::RecordedRequest& r, const std::string& name) {
  size_t n = 0;
  for (const auto& [k, v] : r.headers) n += toLower(k) == toLower(name);
  return n;
}

// The header's first value, or "".
std::string header(const testing::RecordedRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (toLower(k) == toLower(name)) return v;
  return "";
}

// An echo service: every method on /api answers 201 with a header and the method it saw.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    // Recorded by the handler, before the answer goes out: the fake's own record of the body is
    // made only after it.
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        seen.push_back({req.method, req.path, req.target, "", req.headers, req.body});
      }
      res.status = 201;
      res.set_header("X-Seen", req.method);
      res.set_content("seen " + req.method, "text/plain");
    };
    fake.server().Post("/api/x", answer);
    fake.server().Put("/api/x", answer);
    fake.server().Delete("/api/x", answer);
    fake.server().Get("/api/x", answer);
    // One byte every 100 ms, for at most 10 s.
    fake.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (offset >= 100 || !sink.is_writable()) {
          sink.done();
          return true;
        }
        return sink.write("a", 1);
      });
    });
    fake.start();
  }
  std::vector<testing::RecordedRequest> requests() {
    std::lock_guard lock(mu);
    return seen;
  }

  FakeServer fake;
  std::mutex mu;
  std::vector<testing::RecordedRequest> seen;
};

TEST_F(HttpClientTest, BodiesAndHeadersReachTheServerForEveryMethod) {
  struct Case {
    const char* method;
    std::string body;
    bool sized;  // the request carries a Content-Length
  } cases[] = {
      {"POST", R"({"searchText":"Nina Park Blue Hour"})", true},
      {"POST", "", true},  // a POST and a PUT always say how long their (empty) body is
      {"PUT", R"([{"filename":"a\\01.flac","size":1}])", true},
      {"PUT", "", true},
      {"DELETE", R"({"remove":true})", true},
      {"DELETE", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    size_t before = requests().size();
    auto resp = httpDo({c.method,
                        fake.url() + "/api/x",
                        {{"X-API-Key", "secret key"}, {"Content-Type", "application/json"}},
                        c.body});
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, std::string("seen ") + c.method);
    EXPECT_THAT(resp->headers,
                ::testing::Contains(std::pair<std::string, std::string>("X-Seen", c.method)));

    auto all = requests();
    ASSERT_EQ(all.size(), before + 1);
    const auto& r = all.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/api/x");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header(r, "X-API-Key"), "secret key");
    // The caller's content type replaces the form type a POST body would get otherwise.
    EXPECT_EQ(headerCount(r, "Content-Type"), 1u);
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(headerCount(r, "Expect"), 0u);
    if (c.sized) {
      EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(headerCount(r, "Content-Length"), 0u);
    }
  }
}

// Without a body of its own a request declares no type, whatever its method: libcurl would type
// an empty POST or PUT as a form, which a peer taking only JSON refuses.
TEST_F(HttpClientTest, ARequestWithoutABodyDeclaresNoType) {
  for (const char* method : {"POST", "PUT", "DELETE", "GET"}) {
    SCOPED_TRACE(method);
    auto resp = httpDo({method, fake.url() + "/api/x", {{"X-API-Key", "k"}}, ""});
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    auto r = requests().back();
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(headerCount(r, "Content-Type"), 0u);
    EXPECT_EQ(r.body, "");
    bool sized = std::string(method) == "POST" || std::string(method) == "PUT";
    EXPECT_EQ(headerCount(r, "Content-Length"), sized ? 1u : 0u);
  }
}

// A trickling answer is cut off at the request's own deadline.
TEST_F(HttpClientTest, TheDeadlineEndsATricklingAnswer) {
  outgoingRequest req;
  req.url = fake.url() + "/slow";
  req.deadlineMs = 300;
  auto start = std::chrono::steady_clock::now();
  auto resp = httpDo(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(resp.error().text(), "GET " + req.url + ": not complete within 0.3 s");
}

TEST_F(HttpClientTest, ALargeBodyIsSentWhole) {
  std::string body(3 << 20, 'a');
  body[12345] = 'z';
  auto resp =
      httpDo({"PUT", fake.url() + "/api/x", {{"Content-Type", "application/octet-stream"}}, body});
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_TRUE(requests().back().body == body);
}

// Listens on loopback and answers every connection with the same bytes, then closes it.
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        if (!answer_.empty()) (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Transport failures in a few words of this service's own, after the method and the URL.
TEST(HttpClient, TransportFailuresSayWhatHappenedInShortWords) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/x";
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    auto resp = httpDo({method, closed, {}, "{}"});
    ASSERT_FALSE(resp.ok()) << method;
    EXPECT_EQ(resp.error().text(), std::string(method) + " " + closed + ": connection refused");
  }
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://no-such-host.invalid/x", "host not found"},
      {"ftp://127.0.0.1/x", "not an http or https URL"},
      {"http://[::1/x", "malformed URL"},
  };
  for (const auto& c : cases) {
    auto resp = httpGet(c.url);
    ASSERT_FALSE(resp.ok()) << c.url;
    EXPECT_EQ(resp.error().text(), "GET " + c.url + ": " + c.want);
  }
}

// A server that takes the request and closes the connection, or answers with something that is
// not HTTP, or stops in the middle of its body.
TEST(HttpClient, BrokenAnswersSayHowTheyBroke) {
  struct Case {
    std::string answer, want;
  } cases[] = {
      {"", "connection closed without an answer"},
      {"SSH-2.0-OpenSSH_9.2\r\nhello\r\n\r\n", "answer is not HTTP"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "answer cut short"},
      {"HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/\r\nContent-Length: 0\r\n\r\n",
       "redirected to a URL that is not http or https"},
  };
  for (const auto& c : cases) {
    RawServer raw(c.answer);
    auto resp = httpGet(raw.url() + "/x");
    ASSERT_FALSE(resp.ok()) << c.want;
    EXPECT_EQ(resp.error().text(), "GET " + raw.url() + "/x: " + c.want);
  }
}

// Requests to one service reuse a kept connection, whichever thread sends them, until the kept
// connections are closed.
TEST(HttpClient, RequestsReuseAKeptConnection) {
  std::mutex mu;
  std::vector<int> ports;  // the client's side of each request's connection
  FakeServer fake;
  fake.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      ports.push_back(req.remote_port);
    }
    res.set_content("ok", "text/plain");
  });
  fake.start();
  const std::string url = fake.url() + "/x";
  for (int i = 0; i < 2; i++) EXPECT_TRUE(httpGet(url).ok());
  std::thread([&] { EXPECT_TRUE(httpGet(url).ok()); }).join();
  httpCloseIdleConnections();
  EXPECT_TRUE(httpGet(url).ok());
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[0]);
  EXPECT_NE(ports[3], ports[0]);
}

// Serves /plain?n=N (N bytes as they are) and /gzip?n=N (N bytes of zeros, gzip-compressed).
class SizedAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.server().Get("/plain", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoull(req.get_param_value("n")), 'x'),
                      "application/octet-stream");
    });
    fake_.server().Get("/gzip", [this](const httplib::Request& req, httplib::Response& res) {
      size_t n = std::stoull(req.get_param_value("n"));
      std::lock_guard lock(mu_);
      auto& body = gzipped_[n];
      if (body.empty()) {
        constexpr size_t kChunk = 1 << 16;
        body = n % kChunk == 0 ? testing::gzipped(std::string(kChunk, '\0'), n / kChunk)
                               : testing::gzipped(std::string(n, '\0'));
      }
      res.set_header("Content-Encoding", "gzip");
      res.set_content(body, "application/octet-stream");
    });
    fake_.start();
  }
  std::string url(const std::string& path, size_t n) {
    return fake_.url() + path + "?n=" + std::to_string(n);
  }
  std::mutex mu_;
  std::map<size_t, std::string> gzipped_;  // by decoded size
  FakeServer fake_;
};

TEST_F(SizedAnswers, AnAnswerMayHoldItsBoundOnceDecodedAndNotOneByteMore) {
  for (const char* path : {"/plain", "/gzip"}) {
    outgoingRequest req{"GET", url(path, 1000), {}, {}, 1000};
    auto at = httpDo(req);
    ASSERT_TRUE(at.ok()) << path << ": " << at.error().text();
    EXPECT_EQ(at->body.size(), 1000u) << path;

    req.url = url(path, 1001);
    auto over = httpDo(req);
    ASSERT_FALSE(over.ok()) << path;
    EXPECT_EQ(over.error().text(), "GET " + req.url + ": answer larger than 1000 bytes");
  }
}

// A gzip answer of about 256 KB that expands to 256 MiB, as a hostile service may send: each kind
// of answer stops at its own bound.
TEST_F(SizedAnswers, ASmallGzipAnswerThatExpandsHugelyFailsAtTheBoundOfItsKind) {
  struct Case {
    size_t limit;
    const char* text;
  } cases[] = {
      {kJsonAnswerLimit, "16 MiB"},
      {kLyricsAnswerLimit, "4 MiB"},
      {kImageAnswerLimit, "64 MiB"},
  };
  std::string bomb = url("/gzip", size_t{256} << 20);
  for (const auto& c : cases) {
    auto r = httpGet(bomb, {}, c.limit);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), "GET " + bomb + ": answer larger than " + c.text);
    // A plain answer just over the bound fails the same way; one at the bound is read whole.
    auto plain = httpGet(url("/plain", c.limit + 1), {}, c.limit);
    ASSERT_FALSE(plain.ok()) << c.text;
    EXPECT_EQ(plain.error().text(),
              "GET " + url("/plain", c.limit + 1) + ": answer larger than " + c.text);
    auto whole = httpGet(url("/gzip", c.limit), {}, c.limit);
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    EXPECT_EQ(whole->body.size(), c.limit);
  }
  // Unless the caller says otherwise an answer is bounded as JSON.
  auto byDefault = httpGet(url("/plain", kJsonAnswerLimit + 1));
  EXPECT_FALSE(byDefault.ok());
}

}  // namespace
}  // namespace tw
