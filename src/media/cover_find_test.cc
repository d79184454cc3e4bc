/*
 * Checks which entry of a folder FindCoverImage takes as the cover. A table of folders with files,
 * subfolders, links and FIFOs is built on disk case by case, and the returned path or error text
 * is compared.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/media.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::TempDir;

// Capitals come before small letters in byte order, so Folder.JPEG is met before album.png. The
// name is compared in lower case but returned as it stands on disk.
TEST(FindCoverImage, FirstCoverNameInByteOrderKeepingItsCase) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string found;                 // empty: none
    // Defaulted, so that cases without links or FIFOs can leave both lists out.
    std::vector<std::string> links{};  // links to "target.jpg", a real image beside them
    std::vector<std::string> fifos{};
  } cases[] = {
      {"capitals kept", {"Cover.JPG", "01.mp3"}, {}, "Cover.JPG"},
      {"album before cover", {"cover.jpg", "album.jpg"}, {}, "album.jpg"},
      {"capitals sort first", {"album.png", "Folder.JPEG"}, {}, "Folder.JPEG"},
      {"a folder is no cover", {"notes.txt"}, {"cover.jpg"}, ""},
      {"front is no cover name", {"front.jpg", "cover.gif", "cover.jpg.bak"}, {}, ""},
      {"empty folder", {}, {}, ""},
      {"a link is no cover", {}, {}, "", {"cover.jpg"}, {"folder.png"}},
      {"passed over for the next name",
       {"cover.png"},
       {},
       "cover.png",
       {"album.jpg"},
       {"Cover.jpg"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) testing::writeFile(dir / f, "x");
    for (const auto& d : c.dirs) testing::makeDirs(dir / d);
    for (const auto& l : c.links) {
      // The target's own name is not a cover name, so it cannot be the one found.
      testing::writeFile(dir / "target.jpg", "x");
      ASSERT_EQ(::symlink("target.jpg", (dir / l).c_str()), 0);
    }
    // A FIFO can carry a cover name without being a regular file. In the last case the FIFO
    // Cover.jpg and the link album.jpg both sort ahead of cover.png and are skipped.
    for (const auto& f : c.fifos) ASSERT_EQ(::mkfifo((dir / f).c_str(), 0644), 0);
    auto got = FindCoverImage(dir.path());
    if (c.found.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), "no cover image found in " + dir.path()) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, dir / c.found) << c.name;
    }
  }
}

TEST(FindCoverImage, FolderThatCannotBeListedHoldsNoCover) {
  TempDir dir;
  auto got = FindCoverImage(dir / "missing");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "no cover image found in " + dir / "missing");
}

}  // namespace
}  // namespace tw
