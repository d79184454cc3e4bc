// Cover art: finding the album's cover image among its files, downloading the front cover from
// the Cover Art Archive (base URL: COVERART_URL) after a MusicBrainz release search, and embedding
// it into every MP3 (an ID3v2 attached picture) and FLAC track (a PICTURE block, via metaflac).
#pragma once

#include <string>

#include "base/error.h"
#include "metadata/metadata.h"

namespace tw {

// The folder's cover image (cover/folder/album .jpg/.jpeg/.png, any case), first in byte order.
Result<std::string> FindCoverImage(const std::string& dir);

Error DownloadCoverArt(const std::string& albumDir, const MusicMetadata& md);

Result<std::string> searchMusicBrainzRelease(const std::string& artist, const std::string& album);

struct CoverImage {
  std::string bytes;
  std::string ext;  // "jpg" or "png"
};
Result<CoverImage> fetchCoverArtArchiveFront(const std::string& mbid);

// Embeds the folder's cover into all its tracks; success when there is no cover.
Error EmbedAlbumArtIntoFolder(const std::string& albumDir);
Error embedCoverMP3(const std::string& path, const std::string& cover);
Error embedCoverFLAC(const std::string& path, const std::string& cover);

// The cover as a file in the temporary folder (pattern "cover-*.img") for metaflac to read,
// created and written at the first track that needs it and removed with this object, so that
// one file serves every FLAC track of an album. It is only read while it exists, so nothing is
// gained by flushing it to disk.
class coverTempFile {
 public:
  explicit coverTempFile(const std::string& cover) : cover_(cover) {}
  ~coverTempFile();
  coverTempFile(const coverTempFile&) = delete;
  coverTempFile& operator=(const coverTempFile&) = delete;

  // The file's path, written at the first call: "creating temp file for cover: %w",
  // "writing cover to temp file: %w".
  Result<std::string> path();

 private:
  const std::string& cover_;
  std::string path_;
};

// embedCoverFLAC with the album's cover file.
Error embedCoverFLAC(const std::string& path, coverTempFile& cover);
std::string guessMimeType(const std::string& data);

}  // namespace tw
