#include <gtest/gtest.h>

#include "media/media.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::TempDir;

TEST(FindCoverImage, FirstCoverNameInByteOrderKeepingItsCase) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string found;  // empty: none
  } cases[] = {
      {"capitals kept", {"Cover.JPG", "01.mp3"}, {}, "Cover.JPG"},
      {"album before cover", {"cover.jpg", "album.jpg"}, {}, "album.jpg"},
      {"capitals sort first", {"album.png", "Folder.JPEG"}, {}, "Folder.JPEG"},
      {"a folder is no cover", {"notes.txt"}, {"cover.jpg"}, ""},
      {"front is no cover name", {"front.jpg", "cover.gif", "cover.jpg.bak"}, {}, ""},
      {"empty folder", {}, {}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) testing::writeFile(dir / f, "x");
    for (const auto& d : c.dirs) testing::makeDirs(dir / d);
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
