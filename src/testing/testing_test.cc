/*
 * Checks at compile time that ScopedEnv cannot be copied, and at run time that the port from
 * closedPort() can be neither bound nor connected to.
 */
#include "testing/testing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

namespace tw::testing {
namespace {

static_assert(!std::is_copy_constructible_v<ScopedEnv> && !std::is_copy_assignable_v<ScopedEnv>,
              "a copy of a ScopedEnv would restore its variable twice");

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A server set up the way test servers are (address reuse on) still cannot take the port, and a
// client is refused.
TEST(ClosedPort, StaysReservedAndRefusesConnections) {
  const int port = closedPort();
  ASSERT_GT(port, 0);
  // Repeated calls must agree on one port, not reserve another each time.
  EXPECT_EQ(closedPort(), port);

  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr = loopback(port);
  EXPECT_NE(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The exact code tells a held port from other bind failures, such as EACCES; errno is read
  // before close() can overwrite it.
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(server);

  httplib::Server http;
  EXPECT_FALSE(http.bind_to_port("127.0.0.1", port));

  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A port that is bound but not listening refuses TCP connections, so reservation and refusal
  // hold together.
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(client);
}

}  // namespace
}  // namespace tw::testing
