#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/text.h"
#include "media/fd_io.h"
#include "media/media.h"
#include "musicbrainz/musicbrainz.h"

namespace tw {
namespace {

using nlohmann::json;

// Writes the file whole or not at all: into a hidden temporary file beside it, flushed, then
// renamed into place, so a failure halfway never leaves a partial cover that would be taken for
// the album's cover later.
Error writeFileWhole(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmpl = joinPath(dirName(path), "." + baseName(path) + "-XXXXXX");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  Error err;
  if (::fchmod(fd, mode) != 0) err = Error::fromErrno("chmod " + path, errno);
  if (!err) err = writeAll(fd, data, path);
  if (!err && ::fsync(fd) != 0) err = Error::fromErrno("sync " + path, errno);
  if (::close(fd) != 0 && !err) err = Error::fromErrno("close " + path, errno);
  if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0)
    err = Error::fromErrno("rename " + tmpl + " " + path, errno);
  if (err) ::unlink(tmpl.c_str());
  return err;
}

}  // namespace

Result<std::string> searchMusicBrainzRelease(const std::string& artist, const std::string& album) {
  auto resp = musicbrainzGet(
      "/ws/2/release/?query=" + urlEncode(releaseSearchQuery(artist, album)) + "&fmt=json&limit=1");
  if (!resp) return resp.error();
  if (resp->status != 200)
    return Error::make(fmt::format("MusicBrainz returned status {}", resp->status));
  auto doc = parseJson(resp->body);
  if (!doc) return doc.error();
  const json* releases = nullptr;
  if (doc->is_object() && doc->contains("releases")) releases = &(*doc)["releases"];
  if (releases && !releases->is_null() && !releases->is_array())
    return Error::make(std::string("json: cannot unmarshal ") + releases->type_name() +
                       " into releases");
  if (!releases || releases->empty())
    return Error::make("no MusicBrainz release found for " + quoteQ(album) + " by " +
                       quoteQ(artist));
  const json& first = (*releases)[0];
  if (!first.is_object())
    return Error::make(std::string("json: cannot unmarshal ") + first.type_name() +
                       " into release");
  auto id = first.find("id");
  if (id == first.end() || id->is_null()) return std::string();
  if (!id->is_string())
    return Error::make(std::string("json: cannot unmarshal ") + id->type_name() +
                       " into release id");
  return id->get<std::string>();
}

Result<CoverImage> fetchCoverArtArchiveFront(const std::string& mbid) {
  auto resp = httpGet(coverArtUrl() + "/release/" + urlEncodePath(mbid) + "/front");
  if (!resp) return resp.error();
  if (resp->status != 200)
    return Error::make(
        fmt::format("Cover Art Archive returned status {} for MBID {}", resp->status, mbid));
  std::string ext = "jpg";
  if (endsWith(toLower(resp->finalUrl), ".png") || startsWith(resp->body, "\x89PNG")) ext = "png";
  return CoverImage{std::move(resp->body), ext};
}

Error DownloadCoverArt(const std::string& albumDir, const MusicMetadata& md) {
  auto mbid = searchMusicBrainzRelease(md.Artist, md.Album);
  if (!mbid) return wrap(mbid.error(), "MusicBrainz release search failed");
  auto image = fetchCoverArtArchiveFront(*mbid);
  if (!image) return wrap(image.error(), "Cover Art Archive fetch failed");
  std::string name = "cover." + image->ext;
  if (auto err = writeFileWhole(joinPath(albumDir, name), image->bytes, 0644); err)
    return wrap(err, "writing cover image");
  printLine({"→ Downloaded cover art:", name});
  return {};
}

}  // namespace tw
