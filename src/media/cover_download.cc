/*
 * Finds an album's front cover online and stores it in the album folder. The MusicBrainz search
 * turns artist and album into a release id, the Cover Art Archive turns that id into image bytes
 * and an extension, and DownloadCoverArt writes them as cover.jpg or cover.png. Each failing step
 * ends the run with an error that names the step, and the write comes last, so a failed search or
 * fetch leaves the folder alone.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/file_write.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/text.h"
#include "media/media.h"
#include "musicbrainz/musicbrainz.h"

namespace tw {

using nlohmann::json;

Result<std::string> searchMusicBrainzRelease(const std::string& artist, const std::string& album) {
  auto resp = musicbrainzGet(
      "/ws/2/release/?query=" + urlEncode(releaseSearchQuery(artist, album)) + "&fmt=json&limit=1");
  if (!resp) return resp.error();
  if (resp->status != 200)
    return Error::make(fmt::format("MusicBrainz returned status {}", resp->status));
  auto doc = parseJson(resp->body);
  if (!doc) return doc.error();
  // Points into doc instead of copying, so doc has to live as long as releases and first are used.
  const json* releases = nullptr;
  if (doc->is_object() && doc->contains("releases")) releases = &(*doc)["releases"];
  // A null list counts as a missing one and ends in the "no release found" error below; another
  // wrong type is reported as a type error.
  if (releases && !releases->is_null() && !releases->is_array())
    return jsonTypeError("releases", "an array", *releases);
  if (!releases || releases->empty())
    return Error::make("no MusicBrainz release found for " + quoteQ(album) + " by " +
                       quoteQ(artist));
  const json& first = (*releases)[0];
  if (!first.is_object())
    return jsonTypeError("releases[0]", "an object", first);
  auto id = first.find("id");
  if (id == first.end() || id->is_null()) return std::string();
  if (!id->is_string())
    return jsonTypeError("releases[0].id", "a string", *id);
  return id->get<std::string>();
}

Result<CoverImage> fetchCoverArtArchiveFront(const std::string& mbid) {
  auto resp =
      httpGet(coverArtUrl() + "/release/" + urlEncodePath(mbid) + "/front", {}, kImageAnswerLimit);
  if (!resp) return resp.error();
  if (resp->status != 200)
    return Error::make(
        fmt::format("Cover Art Archive returned status {} for MBID {}", resp->status, mbid));
  std::string ext = "jpg";
  // The address after redirects is lowercased, so a.PNG counts as PNG whatever its bytes are.
  // Failing that, the PNG signature decides, and the rest, a GIF for instance, is named jpg. The
  // Content-Type is not consulted.
  if (endsWith(toLower(resp->finalUrl), ".png") || startsWith(resp->body, "\x89PNG")) ext = "png";
  // The body is moved out here, so the signature check has to come before.
  return CoverImage{std::move(resp->body), ext};
}

Error DownloadCoverArt(const std::string& albumDir, const MusicMetadata& md) {
  auto mbid = searchMusicBrainzRelease(md.Artist, md.Album);
  if (!mbid) return wrap(mbid.error(), "MusicBrainz release search failed");
  auto image = fetchCoverArtArchiveFront(*mbid);
  if (!image) return wrap(image.error(), "Cover Art Archive fetch failed");
  std::string name = "cover." + image->ext;
  std::string path = joinPath(albumDir, name);
  // A link or FIFO of that name is passed over by every step and stays where it is.
  if (struct stat st; ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return wrap(Error::make(path + " is not a regular file"), "writing cover image");
  // Whole or not at all: a partial cover would be taken for the album's cover later.
  if (auto err = replaceFile(path, image->bytes); err)
    return wrap(err, "writing cover image");
  printLine({"→ Downloaded cover art:", name});
  return {};
}

}  // namespace tw
