// The MusicBrainz records: read out of an answer, written back for the page.
#include "base/json.h"
#include "discover/discover.h"
#include "discover/mb_read.h"

namespace tw {
namespace {

using nlohmann::json;

// The member, or null when it is missing or null.
const json* member(const json& obj, const char* key) {
  // find gives end() for a value that is not an object as well, so an array or a string in place
  // of `obj` reads as having no members. The pointer returned points into `obj` and is good only
  // while `obj` lives unchanged.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A nested record: an object, or null (all fields empty).
Error checkObject(const json& v, const std::string& path) {
  // Null passes here without an error, so a caller must test is_null() itself before it reads
  // members.
  if (v.is_null() || v.is_object()) return {};
  return jsonTypeError(path, "an object", v);
}

// A null credit returns the empty error from checkObject and leaves `c` as it came. Reading stops
// at the first member of a wrong type, so `c` may be partly filled when an error comes back.
Error readCredit(const json& v, const std::string& path, mbArtistCredit* c) {
  if (auto err = checkObject(v, path); err || v.is_null()) return err;
  if (auto err = readText(v, "name", path, &c->Name); err) return err;
  if (auto err = readText(v, "joinphrase", path, &c->JoinPhrase); err) return err;
  // member() has already turned a null artist into a null pointer, so the check below can fail
  // only on a value of another type, and the credit keeps its name and join phrase without an
  // artist.
  const json* artist = member(v, "artist");
  if (!artist) return {};
  std::string at = path + ".artist";
  if (auto err = checkObject(*artist, at); err) return err;
  if (auto err = readText(*artist, "id", at, &c->Artist.ID); err) return err;
  return readText(*artist, "name", at, &c->Artist.Name);
}

template <class T>
using readOne = Error (*)(const json&, const std::string&, T*);

// Reads each element with `read`, passing down a path that grows with the nesting: element 3 of
// "releases" gets "releases[3]", and its first credit "releases[3].artist-credit[0]". An empty
// array sets `out` to an empty list, while a missing or null one leaves it untouched.
template <class T>
Error readList(const json& obj, const char* key, const std::string& where, readOne<T> read,
               std::optional<std::vector<T>>* out) {
  const json* list = member(obj, key);
  if (!list) return {};
  std::string path = where.empty() ? key : where + "." + key;
  if (!list->is_array()) return jsonTypeError(path, "an array", *list);
  std::vector<T> items;
  items.reserve(list->size());
  // A null element still adds an item with its fields unset, so [null, {...}] gives two items and
  // positions match the answer.
  for (size_t i = 0; i < list->size(); i++) {
    T item;
    if (auto err = read((*list)[i], path + "[" + std::to_string(i) + "]", &item); err) return err;
    // Items gather in a local list, so an error in a late element leaves `out` as it was, not half
    // filled.
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return {};
}

// Credits go through readList with this release's path, so the optional in `r` keeps apart a
// release with no credit list and one with an empty list.
Error readRelease(const json& v, const std::string& path, mbRelease* r) {
  if (auto err = checkObject(v, path); err || v.is_null()) return err;
  if (auto err = readText(v, "id", path, &r->ID); err) return err;
  if (auto err = readText(v, "title", path, &r->Title); err) return err;
  if (auto err = readText(v, "date", path, &r->Date); err) return err;
  if (auto err = readList<mbArtistCredit>(v, "artist-credit", path, readCredit, &r->ArtistCredit);
      err)
    return err;
  const json* group = member(v, "release-group");
  if (!group) return {};
  std::string gp = path + ".release-group";
  if (auto err = checkObject(*group, gp); err) return err;
  return readText(*group, "primary-type", gp, &r->ReleaseGroup.PrimaryType);
}

Error readArtist(const json& v, const std::string& path, mbArtist* a) {
  if (auto err = checkObject(v, path); err || v.is_null()) return err;
  if (auto err = readText(v, "id", path, &a->ID); err) return err;
  if (auto err = readText(v, "name", path, &a->Name); err) return err;
  if (auto err = readText(v, "country", path, &a->Country); err) return err;
  return readText(v, "disambiguation", path, &a->Disambiguation);
}

Error readReleaseGroup(const json& v, const std::string& path, mbReleaseGroup* g) {
  if (auto err = checkObject(v, path); err || v.is_null()) return err;
  if (auto err = readText(v, "id", path, &g->ID); err) return err;
  if (auto err = readText(v, "title", path, &g->Title); err) return err;
  if (auto err = readText(v, "primary-type", path, &g->PrimaryType); err) return err;
  return readText(v, "first-release-date", path, &g->FirstReleaseDate);
}

// Absent becomes null and an empty list becomes [], the same distinction readList makes when
// reading.
template <class T>
ojson listJson(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  ojson arr = ojson::array();
  for (const T& item : *list) arr.push_back(toJson(item));
  return arr;
}

}  // namespace

Error wrongType(const json& value, const std::string& expected) {
  return jsonTypeError("", expected, value);
}

Error readText(const json& obj, const char* key, const std::string& where, std::string* out) {
  const json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string())
    return jsonTypeError(where.empty() ? std::string(key) : where + "." + key, "a string", *v);
  *out = v->get<std::string>();
  return {};
}

// The number check is left to readJsonInteger, whose error is passed on; `out` is written only on
// success.
Error readInt(const json& obj, const char* key, const std::string& where, long long* out) {
  const json* v = member(obj, key);
  if (!v) return {};
  auto n = readJsonInteger(*v, where.empty() ? std::string(key) : where + "." + key);
  if (!n) return n.error();
  *out = *n;
  return {};
}

// The empty `where` marks the top of the answer, so paths begin with the key itself, with no
// leading dot.
Error readReleases(const json& obj, const char* key, std::optional<std::vector<mbRelease>>* out) {
  return readList<mbRelease>(obj, key, "", readRelease, out);
}

Error readArtists(const json& obj, const char* key, std::optional<std::vector<mbArtist>>* out) {
  return readList<mbArtist>(obj, key, "", readArtist, out);
}

Error readReleaseGroups(const json& obj, const char* key,
                        std::optional<std::vector<mbReleaseGroup>>* out) {
  return readList<mbReleaseGroup>(obj, key, "", readReleaseGroup, out);
}

ojson toJson(const mbRelease& r) {
  // Stays null unless the release had a credit list; an empty list is written as [].
  ojson credits = nullptr;
  if (r.ArtistCredit) {
    credits = ojson::array();
    for (const mbArtistCredit& c : *r.ArtistCredit) {
      ojson credit = {{"name", c.Name}, {"artist", {{"id", c.Artist.ID}, {"name", c.Artist.Name}}}};
      // Left out when empty, unlike the other text members, which are written even as "".
      if (!c.JoinPhrase.empty()) credit["joinphrase"] = c.JoinPhrase;
      credits.push_back(std::move(credit));
    }
  }
  return {{"id", r.ID},
          {"title", r.Title},
          {"date", r.Date},
          {"artist-credit", std::move(credits)},
          {"release-group", {{"primary-type", r.ReleaseGroup.PrimaryType}}}};
}

ojson toJson(const mbArtist& a) {
  return {
      {"id", a.ID}, {"name", a.Name}, {"country", a.Country}, {"disambiguation", a.Disambiguation}};
}

ojson toJson(const mbReleaseGroup& g) {
  return {{"id", g.ID},
          {"title", g.Title},
          {"primary-type", g.PrimaryType},
          {"first-release-date", g.FirstReleaseDate}};
}

ojson toJson(const std::optional<std::vector<mbRelease>>& list) { return listJson(list); }
ojson toJson(const std::optional<std::vector<mbArtist>>& list) { return listJson(list); }

}  // namespace tw
