// The three MusicBrainz queries of the Discover tab and the one request they share.
#include <fmt/format.h>

#include "base/console.h"
#include "base/json.h"
#include "base/text.h"
#include "discover/discover.h"
#include "discover/mb_read.h"
#include "musicbrainz/musicbrainz.h"

namespace tw {
namespace {

using nlohmann::json;

constexpr int pageSize = 100;
// 5,000 release groups: more than any artist has, and a bound on what a hostile count costs.
constexpr int maxReleaseGroupPages = 50;

// The answer's envelope must be an object (or null, which holds nothing).
Error checkEnvelope(const json& doc) {
  if (doc.is_null() || doc.is_object()) return {};
  return wrongType(doc, "an answer object");
}

bool isAlbumOrEP(const std::string& primaryType) {
  std::string t = toLower(primaryType);
  return t == "album" || t == "ep";
}

template <class T>
using listReader = Error (*)(const json&, const char*, std::optional<std::vector<T>>*);

// A search of `entity`s for the text, its list read from under `key`.
template <class T>
Result<std::optional<std::vector<T>>> search(const char* entity, const std::string& query,
                                             const char* key, listReader<T> read) {
  json doc;
  if (auto err =
          mbGet(fmt::format("/ws/2/{}/?query={}&fmt=json&limit=20", entity, urlEncode(query)), doc);
      err)
    return err;
  if (auto err = checkEnvelope(doc); err) return err;
  std::optional<std::vector<T>> list;
  if (doc.is_object()) {
    if (auto err = read(doc, key, &list); err) return err;
  }
  return list;
}

}  // namespace

Error mbGet(const std::string& path, json& out) {
  auto resp = musicbrainzGet(path);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error::make(fmt::format("MusicBrainz returned {}", resp->status));
  auto doc = parseJson(resp->body);
  if (!doc) return doc.error();
  out = std::move(*doc);
  return {};
}

Result<std::optional<std::vector<mbRelease>>> searchMBReleases(const std::string& query) {
  return search<mbRelease>("release", query, "releases", readReleases);
}

Result<std::optional<std::vector<mbArtist>>> searchMBArtists(const std::string& query) {
  return search<mbArtist>("artist", query, "artists", readArtists);
}

Error getMBArtistReleaseGroups(const std::string& artistMBID, std::vector<mbReleaseGroup>* groups) {
  // Each page waits for its turn with MusicBrainz (musicbrainzTurn), which is the pause between
  // pages. The count is the service's word only: a page without groups ends the listing, and so
  // does the page limit, whatever the count still promises.
  for (long long page = 0, offset = 0;; page++, offset += pageSize) {
    if (page == maxReleaseGroupPages) {
      logFormat("[discover] release groups of {}: stopped after {} pages ({} groups read)",
                artistMBID, page, offset);
      return {};
    }
    json doc;
    if (auto err = mbGet(fmt::format("/ws/2/release-group?artist={}&type=album%7Cep&fmt=json"
                                     "&limit={}&offset={}",
                                     urlEncode(artistMBID), pageSize, offset),
                         doc);
        err)
      return err;
    if (auto err = checkEnvelope(doc); err) return err;
    if (doc.is_null()) return {};
    std::optional<std::vector<mbReleaseGroup>> found;
    long long count = 0;
    if (auto err = readReleaseGroups(doc, "release-groups", &found); err) return err;
    if (auto err = readInt(doc, "release-group-count", "", &count); err) return err;
    bool more = offset + pageSize < count;
    if (!found || found->empty()) {
      if (more)
        logFormat(
            "[discover] release groups of {}: the page at offset {} holds none though {} "
            "are counted; stopping",
            artistMBID, offset, count);
      return {};
    }
    for (mbReleaseGroup& g : *found)
      if (isAlbumOrEP(g.PrimaryType)) groups->push_back(std::move(g));
    if (!more) return {};
  }
}

}  // namespace tw
