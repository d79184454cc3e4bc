// An album's metadata from the first source that knows it: beets, the first track's own tags, or a
// MusicBrainz recording search for the track's file name.
#include <nlohmann/json.hpp>
#include <string>

#include "base/base.h"
#include "cmd/cmd.h"
#include "metadata/metadata.h"
#include "musicbrainz/musicbrainz.h"

namespace tw {
namespace {

using nlohmann::json;

// The member's text when it is a string, else empty.
std::string textOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The first element of the member when it is a non-empty array of objects.
const json* firstOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array() || it->empty() || !it->front().is_object()) return nullptr;
  return &it->front();
}

std::string fileStem(const std::string& filename) {
  std::string base = baseName(filename);
  return base.substr(0, base.size() - extension(base).size());
}

}  // namespace

Result<MusicMetadata> fetchMusicBrainzInfo(const std::string& filename) {
  printLine({"→ Fallback: querying MusicBrainz:", filename});
  std::string url = recordingSearchUrl(fileStem(filename));
  CmdOutput out;
  for (int attempt = 1;; attempt++) {
    out = CmdOutput{};
    {
      // curl is one more client of MusicBrainz: it waits for its turn like every other request.
      musicbrainzTurn turn;
      if (auto err = runCapture("curl", {"-s", url}, Capture::Separate, &out); err) return err;
    }
    if (!musicbrainzRateLimited(out.out) || attempt == musicbrainzTries) break;
    musicbrainzRetryPause(url, attempt);
  }
  auto parsed = parseJson(out.out);
  if (!parsed) return parsed.error();
  const json& answer = *parsed;
  if (!answer.is_object()) return Error::make("no MusicBrainz match");

  const json* recording = firstOf(answer, "recordings");
  const json* release = recording ? firstOf(*recording, "releases") : nullptr;
  // A release whose credit equals the recording's comes without one, which is the usual case for
  // a single artist: the recording's own credit then names the artist. Without either there is no
  // artist to take, and a record without one would only fail later at placement.
  const json* credit = release ? firstOf(*release, "artist-credit") : nullptr;
  if (release && !credit) credit = firstOf(*recording, "artist-credit");
  if (!credit) return Error::make("no MusicBrainz match");

  MusicMetadata md;
  md.Artist = textOf(*credit, "name");
  md.Album = textOf(*release, "title");
  md.Title = textOf(*recording, "title");
  std::string date = textOf(*recording, "first-release-date");
  md.Year = date.substr(0, date.find('-'));
  return md;
}

AlbumMetadataResult getAlbumMetadata(const std::string& albumPath, const std::string& trackPath,
                                     const std::string& mbid) {
  printLine({"→ Tagging track with beets:", trackPath});
  Error beetsErr = tagWithBeets(albumPath, mbid);
  if (beetsErr) {
    printLine({"Beets tagging failed; fallback to manual MusicBrainz lookup:", beetsErr.text()});
  }

  auto tags = readTags(trackPath);
  if (tags && !tags->Artist.empty() && !tags->Album.empty()) {
    auto md = std::make_shared<MusicMetadata>(std::move(*tags));
    attachQuality(*md, trackPath);
    return {md, beetsErr ? "file_tags" : "beets", {}};
  }

  printLine({"→ Missing tags, attempting MusicBrainz manual lookup..."});
  auto found = fetchMusicBrainzInfo(trackPath);
  if (!found) return {nullptr, "", wrap(found.error(), "metadata lookup failed")};
  auto md = std::make_shared<MusicMetadata>(std::move(*found));
  attachQuality(*md, trackPath);
  return {md, "musicbrainz", {}};
}

}  // namespace tw
