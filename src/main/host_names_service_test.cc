// The real program refuses requests addressed to a name it does not know as its own, as a page
// of another site sends them once its name has been pointed at this machine, and searches asked
// for by a page of another site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/service_process.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

std::string ask(const std::string& method, const std::string& target, const std::string& host,
                const std::string& body = "") {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  // What the browser adds on a page served under that name: it counts as the same origin.
  head += "Origin: http://" + host + "\r\nSec-Fetch-Site: same-origin\r\n";
  if (!body.empty())
    head +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return testing::rawRequest(8080, head + "Connection: close\r\n\r\n" + body);
}

TEST(HostNames, ARequestUnderAnotherSitesNameIsRefusedAndStartsNothing) {
  testing::TempDir tmp;
  testing::ServiceProcess service({{"ALLOWED_HOSTS", "music.lan, tarnwick.example.org"},
                                   {"IMPORT_DIR", tmp / "import"},
                                   {"LIBRARY_DIR", tmp / "library"},
                                   {"SLSKD_URL", "http://127.0.0.1:9"}},
                                  tmp / "out", tmp / "err");
  ASSERT_TRUE(service.waitUntilServing(std::chrono::seconds(10)));

  const std::string refused = "\r\n\r\nunknown host name: set ALLOWED_HOSTS\n";
  struct Case {
    const char* method;
    const char* target;
    std::string body;
  } attacks[] = {
      {"POST", "/run", ""},
      {"POST", "/discover/fetch", R"({"id":"rebound","artist":"A","album":"B"})"},
      {"POST", "/discover/fetch/artist", R"({"id":"rebound-artist","name":"A"})"},
      {"GET", "/discover/fetch/list", ""},
      {"GET", "/discover/search?q=x", ""},
      {"GET", "/", ""},
  };
  for (const auto& a : attacks) {
    std::string out = ask(a.method, a.target, "rebound.example:8080", a.body);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 403 Forbidden\r\n")) << a.target;
    EXPECT_THAT(out, EndsWith(refused)) << a.target;
  }

  for (const char* host :
       {"localhost:8080", "127.0.0.1:8080", "music.lan:8080", "Tarnwick.Example.Org"}) {
    EXPECT_THAT(ask("GET", "/", host), StartsWith("HTTP/1.1 200 OK\r\n")) << host;
  }
  // A page of another site asking for a search under the service's own name.
  std::string crossSite = testing::rawRequest(
      8080,
      "GET /discover/search?q=x HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: http://evil.example\r\n"
      "Sec-Fetch-Site: cross-site\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(crossSite, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(crossSite, EndsWith("\r\n\r\ncross-origin request refused\n"));
  // Nothing of the refused requests was started.
  EXPECT_THAT(ask("GET", "/discover/fetch/list", "localhost:8080"), EndsWith("\r\n\r\n[]\n"));
  EXPECT_TRUE(service.alive());
}

}  // namespace
}  // namespace tw
