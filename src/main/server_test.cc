/*
 * Exercises the server end to end: most tests start a real instance on loopback, send requests
 * through the library's client or a raw socket, and compare status, headers and body. TestServer
 * owns the instance and its listening thread, so each test declares one first and asks it for
 * clients or its port. Two route sources feed it: the service's own table, for pages and assets,
 * and a table whose handlers echo their pattern, which makes the routing choice visible. The raw
 * socket helpers cover what has to be seen or sent byte for byte, such as missing length headers,
 * escaped locations and several requests on one connection.
 */
#include "main/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "main/assets.h"

namespace tw {
namespace {

using ::testing::HasSubstr;

// A server over `routes` on 127.0.0.1 and a free port, stopped when the test ends.
class TestServer {
 public:
  // Binding comes before the thread starts, so the port is known and a bind error shows up here.
  // The wait for is_running() matters for short tests: stop() has no effect on a server that is
  // not running yet, and the destructor's join would then hang.
  explicit TestServer(std::vector<Route> routes) : server_(newServer(std::move(routes))) {
    auto port = bindServer(*server_, "127.0.0.1:0");
    // The streamed part is evaluated only when the check fails, so error() is read only when there
    // is one.
    EXPECT_TRUE(port) << port.error().text();
    port_ = port ? *port : 0;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return, which lets the join finish before server_ is
  // destroyed.
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  // The five-second limits turn a stuck server into a failed request instead of a hung test. URL
  // encoding is off so that targets such as "/a/../b?x=1&y=2" reach the server as written.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    c.set_url_encode(false);
    return c;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// DELETE, OPTIONS and HEAD go out without a body. The result is empty when no response arrived, so
// callers check it before reading the status.
httplib::Result send(httplib::Client& c, const std::string& method, const std::string& path) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  if (method == "POST" || method == "PUT" || method == "PATCH") req.body = "a=1";
  return c.send(req);
}

std::vector<Route> realRoutes() {
  // Parsed once, on first use, and shared by the route tables of all tests that call this.
  static auto page = std::make_shared<const PageTemplate>(*PageTemplate::parseEmbedded());
  return routeTable(page);
}

// The caller owns the returned descriptor and has to close it.
int rawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Writes `request` as it stands, then reads until `done` says the answer is complete, or until
// the server closes the connection when `done` is empty.
std::string exchange(int fd, const std::string& request,
                     std::function<bool(const std::string&)> done = nullptr) {
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  // The check also runs before the first read, on an empty string, so `done` must be false for
  // that or nothing is read.
  while (!(done && done(out))) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream and a read error both end the loop, and whatever arrived so far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads until the server closes, so the request should carry "Connection: close"; without it the
// call lasts until the keep-alive timeout of five seconds.
std::string rawRequest(int port, const std::string& request) {
  int fd = rawConnect(port);
  std::string out = exchange(fd, request);
  ::close(fd);
  return out;
}

TEST(RequestPath, CleanForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../a", "/a"},
      {"//", "/"},
      {"/static", "/static"},
      {"/x/.", "/x"},
  };
  // A trailing slash survives only if the input ends in one: "/a/b/../" gives "/a/", while "/x/."
  // ends in a dot and gives "/x".
  for (const auto& c : cases) EXPECT_EQ(cleanRequestPath(c.in), c.want) << c.in;
}

TEST(RouteTable, HasEveryRouteOnce) {
  std::vector<std::string> patterns;
  for (const auto& r : realRoutes()) patterns.push_back(r.pattern);
  // ElementsAre fixes both order and count, so a missing, extra or repeated pattern fails.
  EXPECT_THAT(patterns, ::testing::ElementsAre("/static/", "/", "/run", "/discover/search",
                                               "/discover/fetch", "/discover/fetch/artist",
                                               "/discover/fetch/status", "/discover/fetch/list"));
}

// Each handler answers with its pattern, so the test sees which route took the request.
std::vector<Route> namedRoutes(std::initializer_list<const char*> patterns) {
  std::vector<Route> routes;
  for (const char* p : patterns) {
    // The lambda keeps the pointer, not a copy of the text, so patterns must outlive the server;
    // string literals do.
    routes.push_back({p, [p](const httplib::Request& req, httplib::Response& res) {
                        res.set_content(std::string(p) + " " + req.method + " " + req.path,
                                        "text/plain");
                      }});
  }
  return routes;
}

// "/static/a/b.css" matches both "/" and "/static/", and the longer pattern wins. "/run/" misses
// the exact pattern "/run" and falls to "/".
TEST(Routing, ExactSubtreeAndCatchAllForEveryMethod) {
  TestServer srv(namedRoutes({"/", "/static/", "/run", "/discover/fetch", "/discover/fetch/list"}));
  auto c = srv.client();
  struct Case {
    const char* path;
    const char* route;
  } cases[] = {
      {"/", "/"},
      {"/nonexistent", "/"},
      {"/run", "/run"},
      {"/run/", "/"},
      {"/run/x", "/"},
      {"/discover/fetch", "/discover/fetch"},
      {"/discover/fetch/", "/"},
      {"/discover/fetch/list", "/discover/fetch/list"},
      {"/discover/fetch/artist", "/"},
      {"/static/", "/static/"},
      {"/static/a/b.css", "/static/"},
      {"/staticx", "/"},
  };
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    for (const auto& c2 : cases) {
      auto res = send(c, method, c2.path);
      ASSERT_TRUE(res) << method << " " << c2.path;
      EXPECT_EQ(res->status, 200) << method << " " << c2.path;
      EXPECT_EQ(res->body, std::string(c2.route) + " " + method + " " + c2.path);
    }
  }
  auto head = send(c, "HEAD", "/anything");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  for (const char* method : {"TRACE", "CONNECT"}) {
    std::string out = rawRequest(srv.port(), std::string(method) +
                                                 " /run/ HTTP/1.1\r\nHost: t\r\n"
                                                 "Connection: close\r\n\r\n");
    EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << method;
    // The body is the last thing on the closed connection, so the end of the output shows which
    // route answered.
    EXPECT_THAT(out, ::testing::EndsWith("/ " + std::string(method) + " /run/")) << method;
  }
}

TEST(Routing, UncleanPathsRedirectPermanentlyKeepingTheQuery) {
  TestServer srv(namedRoutes({"/", "/static/", "/run"}));
  auto c = srv.client();
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "//run", "/run"},
      {"GET", "/a/./b", "/a/b"},
      {"GET", "/a/../b?x=1&y=2", "/b?x=1&y=2"},
      {"GET", "/a//", "/a/"},
      {"GET", "/static", "/static/"},
      {"GET", "/static?v=dev", "/static/?v=dev"},
      {"GET", "//static", "/static/"},
      {"GET", "/static/../run", "/run"},
      {"POST", "//run", "/run"},
      {"DELETE", "/run/.", "/run"},
  };
  for (const auto& k : cases) {
    // The client does not follow redirects by default, so the 301 itself is what comes back.
    // "//static" takes one hop, not two: it is cleaned to "/static" first, and the subtree check
    // then adds the slash.
    auto res = send(c, k.method, k.target);
    ASSERT_TRUE(res) << k.target;
    EXPECT_EQ(res->status, 301) << k.target;
    EXPECT_EQ(res->get_header_value("Location"), k.location) << k.target;
  }
  // The client decodes header values, so the escaping of the location is checked on the wire.
  EXPECT_THAT(rawRequest(srv.port(),
                         "GET /x/../a%20b%2Fc?q=%20 HTTP/1.1\r\nHost: t\r\n"
                         "Connection: close\r\n\r\n"),
              HasSubstr("\r\nLocation: /a%20b/c?q=%20\r\n"));
  // A redirected request's body is consumed: the next request on the connection is answered.
  int fd = rawConnect(srv.port());
  // This connection stays open after the answer, so reading stops at the blank line after the
  // headers instead of waiting for a close.
  auto headEnds = [](const std::string& out) { return out.find("\r\n\r\n") != std::string::npos; };
  std::string out =
      exchange(fd, "POST //run HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", headEnds);
  EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 301"));
  out = exchange(fd, "GET /run HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ::close(fd);
  // A substring check, because leftover bytes of the redirect's body may precede the second
  // answer.
  EXPECT_THAT(out, HasSubstr("/run GET /run"));
}

// "/discover/fetch/" and "/run/" reach the page through "/", since their trailing slash misses the
// exact patterns; "/discover/search" has a row of its own.
TEST(Routing, HomePageForAnyPathAndMethod) {
  TestServer srv(realRoutes());
  auto c = srv.client();
  for (auto [method, path] :
       std::vector<std::pair<const char*, const char*>>{{"GET", "/"},
                                                        {"GET", "/nonexistent"},
                                                        {"POST", "/"},
                                                        {"PUT", "/discover/fetch/"},
                                                        {"DELETE", "/run/"},
                                                        {"GET", "/discover/search"}}) {
    auto res = send(c, method, path);
    ASSERT_TRUE(res) << method << " " << path;
    EXPECT_EQ(res->status, 200) << method << " " << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(res->body, HasSubstr("<h1>Tarnwick</h1>"));
  }
}

TEST(Routing, ABodyWithoutLengthIsEmpty) {
  TestServer srv(realRoutes());
  // What `curl -X POST` sends: no Content-Length, no chunked body.
  std::string out =
      rawRequest(srv.port(), "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, HasSubstr("<h1>Tarnwick</h1>"));
}

TEST(Routing, OversizedBodiesAreRefused) {
  TestServer srv(namedRoutes({"/"}));
  auto c = srv.client();
  auto small = c.Post("/", std::string(1000, 'x'), "application/json");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  // The limit is 8 << 20, or 8388608 bytes; this body has 9437184. The handler would answer 200,
  // so a 413 shows the request never got to it.
  auto big = c.Post("/", std::string(9 << 20, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST(StaticFiles, ServesEmbeddedFilesByPath) {
  TestServer srv(realRoutes());
  auto c = srv.client();
  struct Case {
    const char* path;
    const char* asset;
    const char* type;
  } cases[] = {
      {"/static/style.css?v=dev", "static/style.css", "text/css; charset=utf-8"},
      {"/static/app.js?v=1.2", "static/app.js", "text/javascript; charset=utf-8"},
      {"/static/app.js", "static/app.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& k : cases) {
    auto res = c.Get(k.path);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), k.type);
    EXPECT_EQ(res->body, *embeddedAsset(k.asset));
    EXPECT_FALSE(res->has_header("Last-Modified"));
  }
  auto head = c.Head("/static/style.css");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/css; charset=utf-8");
}

TEST(StaticFiles, FolderListingAndMissingFiles) {
  TestServer srv(realRoutes());
  auto c = srv.client();
  auto list = c.Get("/static/");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(list->body,
              HasSubstr("<a href=\"app.js\">app.js</a>\n<a href=\"style.css\">style.css</a>"));

  for (const char* path :
       {"/static/nope.css", "/static/index.html.tmpl", "/static/static/app.js", "/static/sub/"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  auto slash = c.Get("/static/app.js/?v=1");  // a file asked for as a folder
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 301);
  // Relative to "/static/app.js/", this leads to "/static/app.js?v=1". The path is already clean
  // with its slash, so the redirect comes from the static handler, not from dispatch.
  EXPECT_EQ(slash->get_header_value("Location"), "../app.js?v=1");
}

TEST(Concurrency, BlockedHandlersAndIdleConnectionsDontHoldUpOthers) {
  // Together 128 connections are held open while one more request must still be answered.
  constexpr int blocked = 64, idle = 64;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // The handler below captures the locals above by reference; srv is declared after them, so it
  // stops before they are destroyed.
  std::vector<Route> routes = namedRoutes({"/"});
  routes.push_back({"/block", [&](const httplib::Request&, httplib::Response& res) {
                      std::unique_lock lock(mu);
                      inside++;
                      cv.notify_all();
                      // Waiting gives up the mutex, which lets the other handlers enter and be
                      // counted.
                      cv.wait(lock, [&] { return release; });
                      res.set_content("done", "text/plain");
                    }});
  TestServer srv(std::move(routes));

  std::vector<int> idleSockets;
  for (int i = 0; i < idle; i++) idleSockets.push_back(rawConnect(srv.port()));
  std::vector<std::thread> clients;
  std::atomic<int> done{0};
  for (int i = 0; i < blocked; i++) {
    clients.emplace_back([&] {
      auto c = srv.client();
      // Longer than the ten seconds the test may wait for all handlers, so blocked requests do not
      // time out first.
      c.set_read_timeout(30);
      auto res = c.Get("/block");
      if (res && res->body == "done") done++;
    });
  }
  bool allInside;
  {
    std::unique_lock lock(mu);
    allInside = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == blocked; });
  }
  std::string other;
  if (allInside) {
    auto c = srv.client();
    if (auto res = c.Get("/other")) other = res->body;
  }
  {
    // Changed under the mutex so that a handler about to sleep cannot miss the wake-up. This
    // happens even if not all handlers started, or the joins below would wait on blocked requests.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  for (int fd : idleSockets) ::close(fd);
  // Checked only after the joins: returning earlier would destroy joinable threads, which
  // terminates the process.
  ASSERT_TRUE(allInside) << inside << " of " << blocked << " handlers started";
  EXPECT_EQ(other, "/ GET /other");
  EXPECT_EQ(done, blocked);
}

TEST(Listen, PortInUseGivesTheBindError) {
  TestServer first(namedRoutes({"/"}));
  auto second = newServer(namedRoutes({"/"}));
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  auto port = bindServer(*second, addr);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(), "listen tcp " + addr + ": bind: address already in use");
  // "x" is not a number, so this fails while parsing, before a socket is made.
  EXPECT_EQ(bindServer(*second, "127.0.0.1:x").error().text(),
            "listen tcp 127.0.0.1:x: invalid port");
}

}  // namespace
}  // namespace tw
