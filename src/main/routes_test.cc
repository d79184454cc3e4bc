/*
 * Exercises path cleaning, host name checks and dispatch, partly by calling the functions directly
 * and mostly through a real HTTP server on the loopback address. TestServer wires the normal and
 * the early handler together, as both have to agree on each request. Tests about the choice of a
 * route use namedRoutes, whose handlers echo pattern, method and path; tests about pages and files
 * use realRoutes. Ordinary requests go through an httplib client, while raw sockets carry the ones
 * where exact bytes, odd methods or connection reuse matter. The last test skips the network and
 * compares early answers with normal ones.
 */
#include "main/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "main/assets.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::exchange;
using testing::rawConnect;
using testing::rawRequest;

// The routes served as the service serves them, what needs no work answered on the serving
// thread, on 127.0.0.1 and a free port.
class TestServer {
 public:
  // Each of the two handlers gets its own copy of the table. Copies of a route's handlers still
  // share what they captured, such as the page cache.
  explicit TestServer(const std::vector<Route>& routes)
      : server_(routeRequests(routes), {}, routeEarlyRequests(routes)) {
    // Port 0 lets the system choose a free port, so servers of tests running at the same time
    // don't collide. The number chosen comes back from bind and is what the clients connect to.
    auto port = server_.bind("127.0.0.1:0");
    EXPECT_TRUE(port) << port.error().text();
    port_ = port ? *port : 0;
    // serve() runs on a thread of its own so that the test's thread is free to act as the client.
    // Its result is dropped.
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~TestServer() {
    // The server must be stopped first: join waits until serve() returns. Without the join,
    // destroying a running std::thread would end the program.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  httpServer& server() { return server_; }
  // The timeouts turn a server that doesn't answer into a failed request instead of a hanging
  // test. URL encoding is switched off so that paths such as "/a/./b" or "/x?v=1" go out just as
  // the test wrote them.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    c.set_url_encode(false);
    return c;
  }

 private:
  httpServer server_;
  std::thread thread_;
  int port_ = 0;
};

// Builds the request by hand because the method is a variable here. POST, PUT and PATCH carry a
// small body; the other methods go without one.
httplib::Result send(httplib::Client& c, const std::string& method, const std::string& path) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  if (method == "POST" || method == "PUT" || method == "PATCH") req.body = "a=1";
  return c.send(req);
}

std::vector<Route> realRoutes() {
  // The template is parsed once for all tests, but each call of routeTable makes a new page cache,
  // so a page rendered in one test isn't already kept in the next.
  static auto page = std::make_shared<const PageTemplate>(*PageTemplate::parseEmbedded());
  return routeTable(page);
}

TEST(RequestPath, CleanForm) {
  // Whether the result ends in a slash depends on the last character of the input: "/a/b/../"
  // gives "/a/", while "/a/b/.." and "/x/." end without one. The root never gets a second slash,
  // and ".." above the root is dropped.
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
  for (const auto& c : cases) EXPECT_EQ(cleanRequestPath(c.in), c.want) << c.in;
}

TEST(RouteTable, HasEveryRouteOnce) {
  std::vector<std::string> patterns;
  for (const auto& r : realRoutes()) patterns.push_back(r.pattern);
  // ElementsAre compares the order and the number of entries too, so a route added to the table
  // has to be added here at the same place.
  EXPECT_THAT(patterns,
              ::testing::ElementsAre("/static/", "/", "/run", "/run/status", "/discover/search",
                                     "/discover/fetch", "/discover/fetch/artist",
                                     "/discover/fetch/status", "/discover/fetch/list",
                                     "/discover/fetch/clear", "/discover/fetch/cancel", "/health"));
}

// Each handler answers with its pattern, so the test sees which route took the request.
std::vector<Route> namedRoutes(std::initializer_list<const char*> patterns) {
  std::vector<Route> routes;
  for (const char* p : patterns) {
    // The pattern pointer is captured as it is, which holds because the callers pass string
    // literals. The early handler is left out, so each request that matches a route goes on to
    // this handler.
    routes.push_back({p, [p](const httpRequest& req, httpResponse& res) {
                        res.setContent(std::string(p) + " " + req.method + " " + req.path,
                                       "text/plain");
                      }});
  }
  return routes;
}

TEST(Routing, ExactSubtreeAndCatchAllForEveryMethod) {
  TestServer srv(namedRoutes({"/", "/static/", "/run", "/discover/fetch", "/discover/fetch/list"}));
  auto c = srv.client();
  // Only a pattern that ends in a slash covers the paths below it: "/run/x" and "/run/" fall
  // through to "/", and so does "/staticx", which doesn't start with "/static/".
  // "/discover/fetch/artist" goes to "/" because this table has no row for it.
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
      // The handler's echo also shows that the path arrived unchanged and that no method was
      // rewritten.
      EXPECT_EQ(res->body, std::string(c2.route) + " " + method + " " + c2.path);
    }
  }
  auto head = send(c, "HEAD", "/anything");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The handler sets a body for HEAD as for other methods, yet none may reach the client.
  EXPECT_EQ(head->body, "");
  // Any token is a method, in the letter case sent: "post" is not POST.
  for (const char* method : {"TRACE", "CONNECT", "FOO", "PROPFIND", "post"}) {
    // "/run/" is used so that the catch-all takes the request. The echo after it has to show the
    // method in the letter case it was sent in.
    std::string out = rawRequest(srv.port(), std::string(method) +
                                                 " /run/ HTTP/1.1\r\nHost: localhost\r\n"
                                                 "Connection: close\r\n\r\n");
    EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << method;
    EXPECT_THAT(out, ::testing::EndsWith("/ " + std::string(method) + " /run/")) << method;
  }
}

// The path in Location is cleaned and escaped anew, while the query is copied from the request
// target as it was sent. For "/x/../a%20b%2Fc?q=%20" the decoded space is written as %20 again,
// the decoded slash stays a slash, and "?q=%20" follows untouched.
TEST(Routing, UncleanPathsRedirectPermanentlyKeepingTheQuery) {
  TestServer srv(namedRoutes({"/", "/static/", "/run"}));
  auto c = srv.client();
  // "//static" needs a single redirect: its clean form "/static" has no route but "/static/" has
  // one, and that check comes before the comparison with the path as sent. The answer is 301 for
  // each method in the table, POST and DELETE included.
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
    auto res = send(c, k.method, k.target);
    ASSERT_TRUE(res) << k.target;
    EXPECT_EQ(res->status, 301) << k.target;
    EXPECT_EQ(res->get_header_value("Location"), k.location) << k.target;
  }
  // The client decodes header values, so the escaping of the location is checked on the wire.
  EXPECT_THAT(rawRequest(srv.port(),
                         "GET /x/../a%20b%2Fc?q=%20 HTTP/1.1\r\nHost: localhost\r\n"
                         "Connection: close\r\n\r\n"),
              HasSubstr("\r\nLocation: /a%20b/c?q=%20\r\n"));
  // A redirected request's body is consumed: the next request on the connection is answered.
  int fd = rawConnect(srv.port());
  // The connection stays open after the first answer, so reading has to stop at the end of the
  // head. A redirect of a POST carries no content, so nothing is left over that could mix with the
  // second answer.
  auto headEnds = [](const std::string& out) { return out.find("\r\n\r\n") != std::string::npos; };
  std::string out = exchange(
      fd, "POST //run HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello", headEnds);
  EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 301"));
  // If the five bytes "hello" were still unread, they would be taken for the start of this request
  // line.
  out = exchange(fd, "GET /run HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ::close(fd);
  EXPECT_THAT(out, HasSubstr("/run GET /run"));
}

TEST(Routing, HomePageForAnyPathAndMethod) {
  TestServer srv(realRoutes());
  auto c = srv.client();
  // "/run/", "/discover/fetch/" and "/discover/search/" are already in clean form and match no
  // exact pattern, so they show the home page. None of them reaches the handler of the route
  // without the slash.
  for (auto [method, path] :
       std::vector<std::pair<const char*, const char*>>{{"GET", "/"},
                                                        {"GET", "/nonexistent"},
                                                        {"POST", "/"},
                                                        {"PUT", "/discover/fetch/"},
                                                        {"DELETE", "/run/"},
                                                        {"GET", "/discover/search/"}}) {
    auto res = send(c, method, path);
    ASSERT_TRUE(res) << method << " " << path;
    EXPECT_EQ(res->status, 200) << method << " " << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(res->body, HasSubstr("<h1>Tarnwick</h1>"));
  }
}

TEST(Routing, UnknownMethodsGetTheHomePageAndRunWantsPostExactly) {
  TestServer srv(realRoutes());
  for (const char* method : {"FOO", "PROPFIND", "post"}) {
    std::string out = rawRequest(srv.port(), std::string(method) +
                                                 " /nonexistent HTTP/1.1\r\nHost: localhost\r\n"
                                                 "Connection: close\r\n\r\n");
    EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << method;
    EXPECT_THAT(out, HasSubstr("\r\nContent-Type: text/html; charset=utf-8\r\n")) << method;
    EXPECT_THAT(out, HasSubstr("<h1>Tarnwick</h1>")) << method;
  }
  // The route ignores the method, so "post" does reach the handler of /run. It compares the method
  // exactly and answers 405, which means no import is started.
  std::string out = rawRequest(srv.port(),
                               "post /run HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
                               "Connection: close\r\n\r\n");
  EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\nPOST only\n"));
}

TEST(Routing, PostsFromPagesOfOtherOriginsAreRefused) {
  TestServer srv(namedRoutes({"/", "/run"}));
  // Sec-Fetch-Site decides whenever it is present, even against an Origin header that says
  // otherwise. Without it, Origin is compared with the Host header: letter case doesn't count, but
  // the port does, so port 8081 is refused against 8080. With neither header the request passes.
  struct Case {
    const char* headers;
    bool refused;
  } cases[] = {
      {"", false},  // curl, scripts
      {"Sec-Fetch-Site: same-origin\r\n", false},
      {"Sec-Fetch-Site: none\r\n", false},  // typed into the address bar, a bookmark
      {"Sec-Fetch-Site: cross-site\r\n", true},
      {"Sec-Fetch-Site: same-site\r\n", true},  // another port of the same host
      {"Sec-Fetch-Site: cross-site\r\nOrigin: http://localhost:8080\r\n", true},
      {"Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", false},
      {"Origin: http://localhost:8080\r\n", false},
      {"Origin: http://LOCALHOST:8080\r\n", false},
      {"Origin: http://localhost:8081\r\n", true},
      {"Origin: http://evil.example\r\n", true},
      {"Origin: null\r\n", true},
  };
  for (const auto& k : cases) {
    // "/" starts no work, but the rule covers each POST whatever its path, so both paths must give
    // the same result.
    for (const char* path : {"/run", "/"}) {
      std::string out =
          rawRequest(srv.port(), std::string("POST ") + path +
                                     " HTTP/1.1\r\nHost: localhost:8080\r\n" + k.headers +
                                     "Content-Type: text/plain\r\n"
                                     "Content-Length: 2\r\nConnection: close\r\n"
                                     "\r\n{}");
      if (k.refused) {
        EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n")) << k.headers;
        EXPECT_THAT(out, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
        EXPECT_THAT(out, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
        EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\ncross-origin request refused\n"));
      } else {
        // An accepted POST has to reach its own route, which the echoed pattern at the end of the
        // body shows.
        EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << k.headers;
        EXPECT_THAT(out, ::testing::EndsWith(std::string(path) + " POST " + path)) << k.headers;
      }
    }
  }
}

TEST(Routing, RoutesThatStartOutsideWorkRefuseOtherSitesWhateverTheMethod) {
  TestServer srv(
      namedRoutes({"/", "/run", "/discover/search", "/discover/fetch", "/discover/fetch/artist",
                   "/discover/fetch/status", "/discover/fetch/list"}));
  // No row uses POST, so a refusal here comes from the path alone. "/discover//search" is refused
  // and not redirected, because the check looks at the cleaned path and runs before the redirects.
  struct Case {
    const char* method;
    const char* target;
    bool refused;
  } cases[] = {
      {"GET", "/discover/search?q=x", true},  // each would send a MusicBrainz search
      {"HEAD", "/discover/search?q=x", true},
      {"GET", "/discover//search?q=x", true},
      {"GET", "/run", true},
      {"PUT", "/discover/fetch", true},
      {"OPTIONS", "/discover/fetch/artist", true},
      // Reading the page and the jobs is not refused.
      {"GET", "/", false},
      {"GET", "/discover/fetch/status?id=x", false},
      {"GET", "/discover/fetch/list", false},
  };
  for (const auto& c : cases) {
    std::string out = rawRequest(srv.port(), std::string(c.method) + " " + c.target +
                                                 " HTTP/1.1\r\nHost: localhost:8080\r\n"
                                                 "Sec-Fetch-Site: cross-site\r\n"
                                                 "Connection: close\r\n\r\n");
    EXPECT_THAT(out, ::testing::StartsWith(c.refused ? "HTTP/1.1 403 Forbidden\r\n"
                                                     : "HTTP/1.1 200 OK\r\n"))
        << c.method << " " << c.target;
    // The same request from the page itself goes through.
    out = rawRequest(srv.port(), std::string(c.method) + " " + c.target +
                                     " HTTP/1.1\r\nHost: localhost:8080\r\n"
                                     "Sec-Fetch-Site: same-origin\r\nConnection: close\r\n\r\n");
    // Asks only for something other than 403, because "/discover//search" is answered with a 301
    // once the origin check lets it through.
    EXPECT_THAT(out, Not(::testing::StartsWith("HTTP/1.1 403"))) << c.method << " " << c.target;
  }
}

TEST(Routing, OnlyHostNamesOfThisServiceAreServed) {
  // The buffer is zeroed and one byte is held back from the call, so the name is terminated even
  // when it fills the rest.
  char own[256] = {};
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
  std::string mine = own;
  struct Case {
    std::string host;
    std::string allowed;  // ALLOWED_HOSTS
    bool served;
  } cases[] = {
      {"", "", true},  // HTTP/1.0 without Host
      {"127.0.0.1:8080", "", true},
      {"192.168.1.20", "", true},
      {"[::1]:8080", "", true},
      {"[fe80::1]", "", true},
      {"localhost:8080", "", true},
      {"LocalHost.", "", true},
      {mine + ":8080", "", true},
      {mine.substr(0, mine.find('.')), "", true},
      {"music.lan:8080", "music.lan", true},
      {"Music.LAN", " other.example , music.lan. ", true},
      {"evil.example:8080", "", false},
      {"evil.example", "music.lan", false},
      {"localhost.evil.example", "", false},
      {"music.lan.evil.example", "music.lan", false},
      {"127.0.0.1.nip.io:8080", "", false},
      {"2130706433", "", false},  // a browser sends the dotted form of an address
      {"[::1", "", false},
      {"a:b:c", "", false},
      {"evil.example", ",", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(knownHostName(c.host, c.allowed), c.served) << c.host << " / " << c.allowed;

  TestServer srv(namedRoutes({"/", "/run"}));
  // Origin and Host agree here, so the origin check alone would let the request pass. The host
  // name check comes first and answers with its own text.
  std::string out = rawRequest(srv.port(),
                               "POST /run HTTP/1.1\r\nHost: evil.example:8080\r\n"
                               "Origin: http://evil.example:8080\r\nContent-Length: 0\r\n"
                               "Connection: close\r\n\r\n");
  EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\nunknown host name: set ALLOWED_HOSTS\n"));
  // The variable is read for each request, so changing it takes effect on the server that is
  // already running.
  testing::ScopedEnv allowed("ALLOWED_HOSTS", "evil.example");
  out = rawRequest(srv.port(),
                   "GET / HTTP/1.1\r\nHost: evil.example:8080\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, ::testing::EndsWith("/ GET /"));
}

TEST(Routing, ABodyWithoutLengthIsEmpty) {
  TestServer srv(realRoutes());
  // What `curl -X POST` sends: no Content-Length, no chunked body.
  std::string out =
      rawRequest(srv.port(), "POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // With neither a length nor chunks the body counts as empty, and the server has to answer at
  // once instead of waiting for bytes.
  EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, HasSubstr("<h1>Tarnwick</h1>"));
}

TEST(Routing, OversizedBodiesAreRefused) {
  TestServer srv(namedRoutes({"/"}));
  auto c = srv.client();
  auto small = c.Post("/", std::string(1000, 'x'), "application/json");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  // This is 9,437,184 bytes. The handler would answer 200 to a body of any size, so the 413 has to
  // come from the server before the route is asked.
  auto big = c.Post("/", std::string(9 << 20, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST(StaticFiles, ServesEmbeddedFilesByPath) {
  TestServer srv(realRoutes());
  auto c = srv.client();
  // The version in the query plays no part in finding the file: "/static/app.js" gives the same
  // bytes with and without it. The content type follows from the kind of file.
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

TEST(StaticFiles, RangesAreIgnored) {
  TestServer srv(realRoutes());
  // The header value asks for the whole file 2701 times and is 8108 characters long. If ranges
  // were honoured, one small request would call for thousands of copies of the stylesheet.
  std::string many = "bytes=0-";
  for (int i = 0; i < 2700; i++) many += ",0-";
  for (const std::string& range : {many, std::string("bytes=0-9")}) {
    int fd = rawConnect(srv.port());
    std::string ask =
        "GET /static/style.css HTTP/1.1\r\nHost: localhost\r\nRange: " + range + "\r\n\r\n";
    // Forty of them on one connection, written while the answers are read.
    std::thread writer([&] {
      // Writing happens on a second thread because forty requests of this size and their answers
      // can fill the socket buffers in both directions, and then both sides would wait for each
      // other. MSG_NOSIGNAL turns a closed connection into a failed send instead of a signal that
      // ends the program.
      for (int i = 0; i < 40; i++) ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    });
    std::string css(*embeddedAsset("static/style.css"));
    // Counts complete copies of the stylesheet, stepping over each one found. This relies on the
    // stylesheet not being empty, since the search moves on by its length.
    auto answers = [&](const std::string& got) {
      size_t n = 0;
      for (size_t at = got.find(css); at != std::string::npos; at = got.find(css, at + css.size()))
        n++;
      return n;
    };
    // Sends nothing itself and reads until all forty bodies have arrived; the connection is kept
    // open, so its end can't serve as the mark.
    std::string all = exchange(fd, "", [&](const std::string& got) { return answers(got) == 40; });
    // The writer uses the descriptor, so it has to finish before the descriptor is closed.
    writer.join();
    ::close(fd);
    EXPECT_THAT(all, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(all, Not(HasSubstr("HTTP/1.1 206")));
    EXPECT_THAT(all, HasSubstr("\r\nContent-Length: " + std::to_string(css.size()) + "\r\n"));
    EXPECT_EQ(answers(all), 40u);
  }
}

TEST(StaticFiles, FolderListingAndMissingFiles) {
  TestServer srv(realRoutes());
  auto c = srv.client();
  auto list = c.Get("/static/");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The links are relative to "/static/", so they work only because the folder is served with its
  // final slash.
  EXPECT_THAT(list->body,
              HasSubstr("<a href=\"app.js\">app.js</a>\n<a href=\"style.css\">style.css</a>"));

  // The page template isn't available under /static/. A second "static" in the path isn't folded
  // away either, and a folder that doesn't exist gives the same 404 as a missing file.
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
  // The path is already clean and matches "/static/", so this redirect comes from the static file
  // handler and not from the routing. Seen from "/static/app.js/", "../app.js" leads to
  // "/static/app.js", and the query is kept.
  EXPECT_EQ(slash->get_header_value("Location"), "../app.js?v=1");
}

// What needs no work is answered early, exactly as the route's handler answers it (the checks
// on host names and origins included); everything else is left to the handlers.
TEST(Routing, EarlyAnswersAreTheHandlersAnswers) {
  auto routes = realRoutes();
  // Both handlers are built from copies of one table, so they share a page cache: what the normal
  // handler renders can later be answered early.
  httpHandler normal = routeRequests(routes);
  httpEarlyHandler early = routeEarlyRequests(routes);
  // Sets the target through setTarget, not by assigning the field, because the routing also reads
  // the path that belongs to it.
  auto request = [](std::string method, std::string target, httpHeaders headers) {
    httpRequest req;
    req.method = std::move(method);
    req.setTarget(std::move(target));
    req.headers = std::move(headers);
    return req;
  };
  const httpHeaders local = {{"Host", "localhost:8080"}};
  const httpHeaders otherSite = {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}};
  // Refusals and redirects are decided before a route is looked up, so they are early even for
  // "/run", which has no early handler. "/discover/fetch/list" does have one, but it is expected
  // to decline here and leave the request to its handler.
  struct Case {
    httpRequest req;
    bool early;
  } cases[] = {
      {request("GET", "/static/app.js?v=1", local), true},
      {request("HEAD", "/static/style.css", local), true},
      {request("GET", "/static/", local), true},
      {request("GET", "/static/nope.css", local), true},
      {request("GET", "/static", local), true},                 // redirect
      {request("GET", "/a//b", local), true},                   // redirect
      {request("GET", "/", {{"Host", "evil.example"}}), true},  // unknown host
      {request("POST", "/", otherSite), true},                  // cross-origin
      {request("GET", "/run", otherSite), true},                // cross-origin
      {request("GET", "/run/status", local), false},
      {request("POST", "/run", local), false},
      {request("GET", "/health", local), false},
      {request("GET", "/discover/fetch/list", local), false},
  };
  for (const auto& c : cases) {
    httpResponse got, want;
    EXPECT_EQ(early(c.req, got), c.early) << c.req.method << " " << c.req.target;
    // The normal handler must not be called for these: "POST /run" from the local host would reach
    // handleRun for real.
    if (!c.early) continue;
    normal(c.req, want);
    EXPECT_EQ(got.status, want.status) << c.req.target;
    EXPECT_EQ(got.headers, want.headers) << c.req.target;
    EXPECT_EQ(got.body, want.body) << c.req.target;
  }

  // The home page once it is rendered for the state of the import; until then its handler
  // renders it.
  auto home = request("GET", "/", local);
  httpResponse first, kept;
  // On a new cache the early handler has no page to give and the normal one renders it. Either way
  // the first response is filled and a rendered page is kept, so the early call that follows has
  // to succeed.
  if (!early(home, first)) normal(home, first);
  ASSERT_TRUE(early(home, kept));
  EXPECT_EQ(kept.status, 200);
  // The home page travels in sharedBody and not in body, so the pointer is checked before the text
  // is read through it.
  ASSERT_TRUE(kept.sharedBody && first.sharedBody);
  EXPECT_EQ(kept.sharedBody, first.sharedBody);
  EXPECT_THAT(*kept.sharedBody, HasSubstr("<h1>Tarnwick</h1>"));
}

}  // namespace
}  // namespace tw
