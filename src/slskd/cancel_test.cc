/*
 * Runs cancelSlskdDownloads against a fake daemon that keeps a transfer list for each peer and
 * records the requests. Both the requests sent and the transfers left are checked, so a cancel
 * that hits the wrong file or stops early is noticed.
 */
#include <gtest/gtest.h>

#include "slskd/slskd.h"
#include "testing/fake_slskd.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::FakeSlskd;
using testing::ScopedEnv;

TEST(CancelSlskdDownloads, CancelsAndRemovesOnlyTheNamedFilesOfThePeer) {
  FakeSlskd fake;
  ScopedEnv url("SLSKD_URL", fake.url());
  // M\A\01.flac and M\B\01.flac share their last element, so matching on that alone would cancel
  // one file too many.
  fake.setTransfers("peer one", {{"M\\A\\01.flac", 7, "InProgress", ""},
                                 {"M\\A\\02.flac", 8, "Queued, Remotely", ""},
                                 {"M\\B\\01.flac", 9, "Queued, Remotely", ""}});
  // Another peer has a transfer of the very same name, which must survive.
  fake.setTransfers("other", {{"M\\A\\01.flac", 7, "InProgress", ""}});

  Error err = cancelSlskdDownloads("peer one",
                                   {{"M\\A\\01.flac", 7, "", {}}, {"M\\A\\02.flac", 8, "", {}}});
  ASSERT_FALSE(err) << err.text();
  auto left = fake.transfers("peer one");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename, "M\\B\\01.flac");
  EXPECT_EQ(fake.transfers("other").size(), 1u);
  auto reqs = fake.requests(FakeSlskd::Route::CancelDownload);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  // The space in the peer's name has to arrive as %20, since the name is a path segment.
  EXPECT_EQ(reqs[0].target,
            "/api/v0/transfers/downloads/peer%20one/3f1d6c2a-8b7e-4d0b-9a1e-000000000001"
            "?remove=true");

  // Nothing listed for the peer: nothing to cancel.
  fake.setTransfers("gone", {});
  EXPECT_FALSE(cancelSlskdDownloads("gone", {{"M\\A\\01.flac", 7, "", {}}}));
}

TEST(CancelSlskdDownloads, ARefusedCancelIsReportedAfterTheOthersWereTried) {
  FakeSlskd fake;
  ScopedEnv url("SLSKD_URL", fake.url());
  fake.setTransfers(
      "peer", {{"M\\A\\01.flac", 7, "InProgress", ""}, {"M\\A\\02.flac", 8, "InProgress", ""}});
  // Only one cancel is refused: the second still goes through, which makes two requests and leaves
  // one transfer.
  fake.fail(FakeSlskd::Route::CancelDownload, 500, "\"boom\"", 1);
  Error err =
      cancelSlskdDownloads("peer", {{"M\\A\\01.flac", 7, "", {}}, {"M\\A\\02.flac", 8, "", {}}});
  EXPECT_EQ(err.text(), "slskd cancel (500): \"boom\"");
  EXPECT_EQ(fake.requests(FakeSlskd::Route::CancelDownload).size(), 2u);
  EXPECT_EQ(fake.transfers("peer").size(), 1u);
}

}  // namespace
}  // namespace tw
