/*
 * Fills temporary folders with files of many names and kinds, then checks which paths
 * getAudioFiles and getLyricFiles return and in what order. Both share one filter, so each case
 * exercises it through both extension lists or through whichever getter suits.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "files/files.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(Listing, KeepsTopLevelTracksAndLyricsInByteOrder) {
  TempDir d;
  // "e.mp3/x.flac" tests two things: a folder with a track's extension and a track below the top
  // level. "flac" has no dot and is left out, while ".mp3" counts as all extension.
  for (auto name : {"b.flac", "a.MP3", "c.ogg", "d.lrc", "e.mp3/x.flac", "F.LRC", "flac", ".mp3"})
    writeFile(d / name, "");
  auto audio = getAudioFiles(d.path());
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  EXPECT_EQ(*audio, (std::vector<std::string>{d / ".mp3", d / "a.MP3", d / "b.flac"}));
  auto lyrics = getLyricFiles(d.path());
  ASSERT_TRUE(lyrics.ok()) << lyrics.error().text();
  // Byte order puts capitals first, so "F.LRC" precedes "d.lrc".
  EXPECT_EQ(*lyrics, (std::vector<std::string>{d / "F.LRC", d / "d.lrc"}));
}

// Judged without following links: only regular files are tracks or lyrics files. A link (to a
// track, to a folder, dangling), a FIFO and a socket are passed over whatever their names.
TEST(Listing, KeepsRegularFilesOnly) {
  TempDir d;
  testing::makeDirs(d / "sub");
  writeFile(d / "sub/real.flac", "");
  writeFile(d / "a.flac", "");
  writeFile(d / "a.lrc", "");
  // The target is resolved from the link's own folder, so this link reaches a real track and would
  // be listed if links were followed.
  ASSERT_EQ(::symlink("sub/real.flac", (d / "link.flac").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (d / "dirlink.mp3").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (d / "dangling.lrc").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "00.flac").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((d / "fifo.lrc").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = d / "sock.mp3";
  // The strict comparison leaves room for the closing zero, which addr{} already supplies.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  // bind creates the socket's file, and closing the descriptor does not remove it, so sock.mp3 is
  // still there for the listing.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  auto audio = getAudioFiles(d.path());
  ASSERT_TRUE(audio.ok());
  EXPECT_EQ(*audio, (std::vector<std::string>{d / "a.flac"}));
  auto lyrics = getLyricFiles(d.path());
  ASSERT_TRUE(lyrics.ok());
  EXPECT_EQ(*lyrics, (std::vector<std::string>{d / "a.lrc"}));
}

TEST(Listing, EmptyFolderGivesEmptyListAndMissingFolderTheListingError) {
  TempDir d;
  auto none = getAudioFiles(d.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto missing = getLyricFiles(d / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + (d / "gone") + ": no such file or directory");
}

}  // namespace
}  // namespace tw
