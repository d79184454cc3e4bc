// The Discover tab's side of the service: its HTTP endpoints (searches, fetch jobs started, one
// job's state, the list of jobs), the MusicBrainz searches for releases and artists, the listing
// of an artist's albums and EPs with the records their answers are read into, and the fetch of a
// whole discography.
//
//   auto releases = searchMBReleases("ok computer");
//   if (!releases) return releases.error();  // "MusicBrainz returned 503", a transport error, ...
//
// The queries keep no state and are safe from any thread; they share only the HTTP client.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "http/http.h"
#include "slskd/slskd.h"

namespace tw {

// Records of the MusicBrainz answers. A key missing from an answer (or null there) leaves its field
// empty; the same keys are used when a record is written back to the page.

struct mbCreditedArtist {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

struct mbArtistCredit {
  std::string Name;         // "name", the credited name
  mbCreditedArtist Artist;  // "artist"
  std::string JoinPhrase;   // "joinphrase", what follows this credit (" feat. ", " & ", ...)
};

struct mbReleaseGroupRef {
  std::string PrimaryType;  // "primary-type"
};

// One release of a release search.
struct mbRelease {
  std::string ID;     // "id"
  std::string Title;  // "title"
  std::string Date;   // "date", as the service gives it
  // "artist-credit", in credit order; absent when the answer has no list (written as null).
  std::optional<std::vector<mbArtistCredit>> ArtistCredit;
  mbReleaseGroupRef ReleaseGroup;  // "release-group"
};

// One artist of an artist search.
struct mbArtist {
  std::string ID;              // "id"
  std::string Name;            // "name"
  std::string Country;         // "country"
  std::string Disambiguation;  // "disambiguation"
};

// One album or EP of an artist.
struct mbReleaseGroup {
  std::string ID;                // "id"
  std::string Title;             // "title"
  std::string PrimaryType;       // "primary-type"
  std::string FirstReleaseDate;  // "first-release-date"
};

// The records as the page reads them: every key in the order above, "joinphrase" only when it is
// not empty.
ojson toJson(const mbRelease& r);
ojson toJson(const mbArtist& a);
ojson toJson(const mbReleaseGroup& g);
// A search result: the array of records, or null when the answer held no list.
ojson toJson(const std::optional<std::vector<mbRelease>>& list);
ojson toJson(const std::optional<std::vector<mbArtist>>& list);

// GET of the MusicBrainz base URL followed by `path`, with the service's User-Agent, its body read
// into `out` as one JSON value. A status other than 200 is the error "MusicBrainz returned %d";
// transport and decoding errors are returned unchanged.
Error mbGet(const std::string& path, nlohmann::json& out);

// Releases and artists matching `query`, at most 20, in the service's order. The text is sent as
// typed, only encoded for the URL. No list in the answer gives an absent list, not an error.
Result<std::optional<std::vector<mbRelease>>> searchMBReleases(const std::string& query);
Result<std::optional<std::vector<mbArtist>>> searchMBArtists(const std::string& query);

// Every album and EP (primary type "album" or "ep" in any letter case) of the artist, page after
// page of 100, each in its turn with MusicBrainz, in the service's order. Paging ends when the
// count says so, at the first page without groups, or after 50 pages (the last two logged).
// `groups` receives what was found; a failing page returns its error with the groups of the pages
// before it already in `groups`.
Error getMBArtistReleaseGroups(const std::string& artistMBID, std::vector<mbReleaseGroup>* groups);

// ---- The discography fetch ----

// Fetches every album and EP of the artist from the Soulseek network, strictly one after another:
// each is searched as `artistName` and its title (fetchRelease) and, once its download is queued,
// handed to the download monitor with no job, so that it gets a job of its own under its release
// group's MBID. Progress lines go to `logf`, the service log gets "[discover] ..." lines.
// Fails only when the listing fails ("MusicBrainz discography lookup failed: %w") or finds nothing
// ("no albums or EPs found for %s on MusicBrainz"); albums that fail are counted and logged, and
// the walk still succeeds. Blocks for as long as all the release fetches take together. Once
// `stop` says so (asked before each album and by each search), the walk ends with "cancelled";
// the albums queued before stay queued.
Error fetchArtist(const std::string& artistMBID, const std::string& artistName,
                  const logFunc& logf, const stopFunc& stop = {});

// ---- Fetch jobs ----

// The body of a release fetch request: a JSON object with the strings "id" (the release's MBID),
// "artist" and "album"; other keys are ignored.
struct releaseFetchRequest {
  std::string ID;
  std::string Artist;
  std::string Album;
};

// The body of an artist fetch request: "id" (the artist's MBID) and "name".
struct artistFetchRequest {
  std::string ID;
  std::string Name;
};

// The request read from a body. When the body is not a JSON object, a member has another type than
// string (or null), or a member is missing or empty, the error is the refusal "id, artist and
// album are required" ("id and name are required"); a member longer than 1,000 bytes or holding
// a control character gives "artist is longer than 1000 bytes", "album holds a control
// character" and the like.
Result<releaseFetchRequest> readReleaseFetch(std::string_view body);
Result<artistFetchRequest> readArtistFetch(std::string_view body);

// Starts the fetch as a job under its id and a task of its own, unless a job under that id is
// still running: then nothing happens. A finished job under the id is replaced. The look-up and
// the creation are one step, so two requests at once for one id start one job. The job exists
// when this returns.
void startReleaseFetch(const releaseFetchRequest& r);
void startArtistFetch(const artistFetchRequest& r);

// The body of a request naming one job: a JSON object with the string "id"; other keys are
// ignored. Refused as the fetch bodies are, with "id is required".
Result<std::string> readJobID(std::string_view body);

// Stops the job under `id` if it still runs: a search is stopped by the job's own task, which
// looks between polls; a download pending at the daemon has its transfers cancelled there and
// leaves the monitor. The job ends failed with "cancelled". A finished job stays as it is. False
// when no job is known under `id`.
bool cancelFetch(const std::string& id);

// One registered job in short form.
struct fetchListItem {
  std::string ID;     // "id"
  std::string Title;  // "title": the artist, or artist + " — " + album when there is an album
  bool Done = false;
  bool Success = false;
  std::vector<std::string> Warnings;  // "warnings": only when there are some
};

// Every registered job, newest first.
std::vector<fetchListItem> listFetchItems();
// The array of items ([] when there is none).
ojson toJson(const std::vector<fetchListItem>& items);
// The body of the list's answer (the items' JSON and a newline), kept as rendered until a job is
// filed, replaced, dropped or finished: requests in between share it without a copy.
std::shared_ptr<const std::string> fetchListAnswer();
// The kept body when no job changed since it was rendered, else null; never renders or waits.
std::shared_ptr<const std::string> keptFetchListAnswer();

// ---- The endpoints ----
//
// Each answers with a JSON value (status 200, "application/json") or a plain-text refusal.

// /discover/search?q=TEXT[&type=artist], any method: the releases (or artists) found, null when
// the answer held no list. 400 "missing q"; 500 with the error's text when the search fails; 503
// at once while 8 searches are already waiting for MusicBrainz.
void handleDiscoverSearch(const httpRequest& req, httpResponse& res);
// POST /discover/fetch {"id","artist","album"}: {"id": id}. 405 "POST only"; 400 "id, artist and
// album are required".
void handleDiscoverFetch(const httpRequest& req, httpResponse& res);
// POST /discover/fetch/artist {"id","name"}: {"id": id}. 405 "POST only"; 400 "id and name are
// required".
void handleDiscoverFetchArtist(const httpRequest& req, httpResponse& res);
// /discover/fetch/status?id=ID, any method: the job with its log. 400 "missing id"; 404 "not
// found".
void handleDiscoverFetchStatus(const httpRequest& req, httpResponse& res);
// /discover/fetch/list, any method: every job in short form.
void handleDiscoverFetchList(const httpRequest& req, httpResponse& res);
// The same answer on a serving thread when the kept list is current (true), else nothing (false).
bool answerKeptFetchList(const httpRequest& req, httpResponse& res);

// POST /discover/fetch/clear: forgets every finished job, {"cleared": N}. 405 "POST only".
void handleDiscoverFetchClear(const httpRequest& req, httpResponse& res);
// POST /discover/fetch/cancel {"id"}: {"id": id}. 405 "POST only"; 400 "id is required"; 404 "not
// found".
void handleDiscoverFetchCancel(const httpRequest& req, httpResponse& res);

// The search behind it: a type other than "artist" (empty included) searches releases. Writes the
// "[discover] search..." lines to the service log.
Result<ojson> discoverSearch(const std::string& type, const std::string& q);

}  // namespace tw
