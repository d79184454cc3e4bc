/*
 * Puts the album's cover into its MP3 and FLAC tracks. EmbedAlbumArtIntoFolder reads the cover
 * once and walks the folder, choosing the embedding by the lowercased file ending; the first error
 * ends the walk, and tracks already done keep their picture.
 */
#include "base/console.h"
#include "base/fs.h"
#include "base/text.h"
#include "media/id3v2.h"
#include "media/media.h"

namespace tw {

// Bytes with neither signature, a GIF for instance, are labelled image/jpeg too.
std::string guessMimeType(const std::string& data) {
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (startsWith(data, "\x89PNG")) return "image/png";
  return "image/jpeg";
}

Error embedCoverMP3(const std::string& path, const std::string& cover) {
  auto file = id3v2::openTagFile(path);
  if (!file) return wrap(file.error(), "mp3 open");
  id3v2::putPicture(file->tag, "Cover", id3v2::pictureFrame(guessMimeType(cover), "Cover", cover));
  if (auto err = id3v2::saveTagFile(*file); err) return wrap(err, "mp3 save");
  printLine({"→ Embedded art into MP3:", baseName(path)});
  return {};
}

Error EmbedAlbumArtIntoFolder(const std::string& albumDir) {
  auto coverPath = FindCoverImage(albumDir);
  if (!coverPath) {
    printLine({"Could not find cover image. Skipping embed..."});
    return {};
  }
  auto cover = readFile(*coverPath);
  if (!cover) return wrap(cover.error(), "failed to read cover image");
  // Shared by all FLAC tracks: the temporary file is written when the first one asks for its path
  // and removed when this object goes.
  coverTempFile flacCover(*cover);
  return walkEntries(albumDir, [&](const std::string& path, const DirEntry& entry) -> Error {
    // Plain files only: the picture would go through a link into a file outside the album.
    if (!entry.isRegular) return {};
    std::string name = toLower(baseName(path));
    if (endsWith(name, ".mp3")) return embedCoverMP3(path, *cover);
    if (endsWith(name, ".flac")) return embedCoverFLAC(path, flacCover);
    return {};
  });
}

}  // namespace tw
