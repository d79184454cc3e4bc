/*
 * Runs readSlskdTransfers against a fake daemon and checks how an answer comes back: as a listing,
 * as nothing listed, or as an error. The environment variables point the reader at the fake, so
 * they are set before the first call. Refusals are matched by their whole text, while a missed
 * deadline is known by the request path in its message.
 */
#include <gtest/gtest.h>

#include "slskd/slskd.h"
#include "testing/fake_slskd.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::FakeSlskd;
using testing::ScopedEnv;

TEST(ReadSlskdTransfers, AnEmptyNotFoundListsNothingAndEveryOtherRefusalFails) {
  FakeSlskd fake;
  ScopedEnv url("SLSKD_URL", fake.url()), key("SLSKD_API_KEY", "k3y-of-sixteen-chars");
  fake.setTransfers("peer one", {{"@@s\\M\\A\\01.flac", 7, "InProgress", ""}});

  auto listed = readSlskdTransfers("peer one", Millis(30000));
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(listed->Listed);
  ASSERT_EQ(listed->Directories.size(), 1u);
  EXPECT_EQ(listed->Directories[0].Directory, "@@s\\M\\A");
  auto reqs = fake.requests(FakeSlskd::Route::GetTransfers);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v0/transfers/downloads/peer%20one");
  EXPECT_EQ(reqs[0].headers.find("X-API-Key")->second, "k3y-of-sixteen-chars");

  // No transfers left for the peer, as after a clear: 404 without a body.
  fake.setTransfers("peer one", {});
  // Only the empty body sets this 404 apart from the first refusal below: the result is ok, with
  // Listed false.
  auto none = readSlskdTransfers("peer one", Millis(30000));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->Listed);
  EXPECT_TRUE(none->Directories.empty());

  // The 404 here has a body, so it is a failure; the 201 shows that a body which would decode is
  // still refused under a status other than 200.
  struct {
    int status;
    const char* body;
    const char* error;
  } refusals[] = {
      {404, "\"no such user\"", "slskd transfers (404): \"no such user\""},
      {500, "", "slskd transfers (500): "},
      {201, "{}", "slskd transfers (201): {}"},
  };
  for (const auto& r : refusals) {
    fake.fail(FakeSlskd::Route::GetTransfers, r.status, r.body);
    auto got = readSlskdTransfers("peer one", Millis(30000));
    ASSERT_FALSE(got) << r.status;
    EXPECT_EQ(got.error().text(), r.error);
  }
  fake.clearFailures();

  ScopedEnv unset("SLSKD_URL", "/");
  auto unconfigured = readSlskdTransfers("peer one", Millis(30000));
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().text(), "SLSKD_URL is not configured");
}

TEST(ReadSlskdTransfers, AnAnswerLaterThanTheDeadlineIsAbandoned) {
  FakeSlskd fake;
  ScopedEnv url("SLSKD_URL", fake.url()), key("SLSKD_API_KEY");
  fake.setTransfers("slow", {{"@@s\\M\\A\\01.flac", 7, "InProgress", ""}});
  // Held for 1000 ms against a deadline of 200 ms.
  fake.slowDownTransfers("slow", Millis(1000));
  auto got = readSlskdTransfers("slow", Millis(200));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("/api/v0/transfers/downloads/slow"), std::string::npos)
      << got.error().text();
  // The same peer answers once the delay is gone, so the wait alone caused the failure.
  fake.slowDownTransfers("slow", Millis(0));
  EXPECT_TRUE(readSlskdTransfers("slow", Millis(1000)));
  // The fake's held answer ends before the fake does.
  sleepFor(Millis(1000));
}

}  // namespace
}  // namespace tw
