// Soulseek acquisition through an slskd daemon: its REST client (searches, downloads, transfers),
// the grouping of a search's files into candidate album folders ranked by audio quality, and the
// fetch of one release, which searches, chooses the best folder and queues its download.
//
//   auto folder = fetchRelease("Radiohead", "OK Computer", job->logf());
//   if (!folder) job->finish(folder.error());
//
// The daemon is reached at SLSKD_URL with the key SLSKD_API_KEY, both read at every request; a key
// written in slskd's own form "role=...;cidr=...;KEY" sends only KEY.
// Requests go through the shared HTTP client and so share its bounds: at most 30 s to connect, and
// a request that receives nothing for 120 s is abandoned. A request that keeps receiving is not cut
// off (some daemon versions hold a download request open until the peer has answered).
//
// Nothing here keeps state between calls; every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace tw {

// The log function of a fetch: one progress line in, appended to a job's log (see jobs/jobs.h).
using logFunc = std::function<void(const std::string&)>;

// ---- Wire records ----
//
// Decoding matches keys without regard to letter case and ignores unknown keys; a missing key or a
// JSON null leaves a field empty or zero (a null list is empty). A value of the wrong JSON kind, a
// string for a number or a fraction for an integer, fails the whole answer with an error naming
// its path, such as "[3].files[2].size: expected an integer, found a string"; in a transfers
// answer only the directory or file entry holding it is passed over, with a service log line.

// One search as the daemon reports it.
struct slskdSearch {
  std::string ID;     // "id"
  std::string State;  // "state", e.g. "InProgress", "Completed, TimedOut"
};

// One numeric attribute of a file: code 0 bit rate (kbit/s), 4 sample rate (Hz), 5 bit depth.
struct slskdAttr {
  int64_t Type = 0;   // "type"
  int64_t Value = 0;  // "value"
};

// One file offered by a peer.
struct slskdFile {
  std::string Filename;   // "filename": the peer's full path, often with backslashes
  int64_t Size = 0;       // "size", bytes
  std::string Extension;  // "extension" as the peer reports it: any case, dot or not, or empty
  std::vector<slskdAttr> Attributes;  // "attributes"
  // The daemon itself sends no "attributes": it flattens them into these members, left out when
  // the peer did not say (0 here). They count where no attribute of the same code is given.
  int64_t BitRate = 0;     // "bitRate"
  int64_t SampleRate = 0;  // "sampleRate"
  int64_t BitDepth = 0;    // "bitDepth"
};

// The answer of one peer to a search.
struct slskdPeerResponse {
  std::string Username;          // "username"
  std::vector<slskdFile> Files;  // "files"
};

// One file of a download request (written "filename" then "size").
struct dlFile {
  std::string Filename;
  int64_t Size = 0;
};

// One download, as the daemon lists it.
struct slskdTransferFile {
  std::string Filename;       // "filename": the remote path
  std::string LocalFilename;  // "localFilename": where the daemon stored it; the daemon may omit it
  std::string State;          // "state", e.g. "Completed, Succeeded"
  int64_t Size = 0;           // "size"
  std::string ID{};           // "id": the transfer's id at the daemon
};

// The downloads of one remote directory.
struct slskdTransferDir {
  std::string Directory;  // "directory", as the daemon writes it (backslashes and share root)
  std::vector<slskdTransferFile> Files;  // "files"
};

// All downloads from one peer.
struct slskdUserTransfers {
  std::vector<slskdTransferDir> Directories;  // "directories"
};

// Decoders of the daemon's answers, with the errors described above; a document that is not JSON
// fails with the JSON reader's message.
Result<slskdSearch> decodeSlskdSearch(std::string_view body);
Result<std::vector<slskdPeerResponse>> decodeSlskdResponses(std::string_view body);
Result<slskdUserTransfers> decodeSlskdUserTransfers(std::string_view body);

// The daemon's answer to a download request. From 0.24 it lists the transfers it queued
// ("enqueued") and the files it refused ("failed": remote names, or on some releases pairs of
// name and reason, possibly written as empty objects); before, the answer was empty.
struct slskdEnqueueAnswer {
  bool Listed = false;                // the answer says which files were queued
  std::vector<std::string> Enqueued;  // remote names of the queued files
  std::vector<std::pair<std::string, std::string>> Failed;  // remote name, reason (either empty)
};
// An empty body, a JSON value that is no object or an object without "enqueued" lists nothing; a
// member of the wrong kind fails with "enqueued: expected an array, found a string" and the like.
Result<slskdEnqueueAnswer> decodeSlskdEnqueueAnswer(std::string_view body);

// ---- Candidate folders ----

// The audio files of one remote directory of one peer, rated by its best file.
struct albumFolder {
  std::string Username;
  std::string Dir;               // the remote directory in slash form (fileDir)
  std::vector<slskdFile> Files;  // as the responses gave them, in arrival order
  int Quality = 0;               // the highest fileQuality of Files
};

// The directory of a peer's file name: backslashes become "/", then everything before the last
// "/", cleaned lexically; "." when there is no "/", "/" for a name right under a leading "/".
std::string fileDir(std::string_view filename);
// Lower case with a leading dot ("FLAC" -> ".flac"); empty stays empty.
std::string normaliseExt(std::string_view raw);
// The extension a file is judged by: the reported one, or when that is empty or "." the suffix of
// the last element of its name, in lower case.
std::string fileExtension(const slskdFile& f);
// 5 FLAC 16 bit/44.1 kHz, 4 FLAC 24 bit/96 kHz, 3 other FLAC, 2 MP3 of 315 kbit/s or more,
// 1 other MP3, 0 anything else. The last attribute of a code counts.
int fileQuality(const slskdFile& f);
// The FLAC and MP3 files of the responses, one folder per (user, directory), in the order in which
// the folders first appeared.
std::vector<albumFolder> groupAlbumFolders(const std::vector<slskdPeerResponse>& responses);
// The best of a non-empty list: a higher Quality, then strictly more files; the earlier wins a tie.
const albumFolder& bestAlbumFolder(const std::vector<albumFolder>& folders);
// "FLAC 16bit/44.1kHz", "FLAC 24bit/96kHz", "FLAC", "MP3 320kbps", "MP3"; "unknown" otherwise.
std::string qualityLabel(int q);

// ---- REST client ----
//
// Each operation returns its failure and does nothing else: "SLSKD_URL is not configured", a
// transport failure as slskdTransportError gives it, an unexpected status as slskdStatusError
// gives it. Progress lines go to `logf` only.

// The failure of an answer with an unexpected status: "WHAT (STATUS): TRIMMED BODY", except that
// 401 and 403 read "slskd refused the API key (STATUS): check SLSKD_API_KEY".
Error slskdStatusError(std::string_view what, const outgoingResponse& resp);
// A request that did not get through: "cannot reach slskd at BASEURL: " and the cause's text.
Error slskdTransportError(std::string_view baseURL, Error cause);

// SLSKD_URL with every trailing "/" removed (empty: not configured).
std::string slskdBaseURL();
// Sends one request: the base URL followed by `endpoint`, "X-API-Key" when SLSKD_API_KEY is set,
// and with a body its compact JSON text and "Content-Type: application/json". Any status is an
// answer; the caller checks it. `deadlineMs` bounds the whole request (0: no bound).
Result<outgoingResponse> slskdDo(const std::string& method, const std::string& endpoint,
                             const std::optional<ojson>& body = std::nullopt, long deadlineMs = 0);
// The key to send: SLSKD_API_KEY, or of a value "role=...;cidr=...;KEY" the part after its last
// ";".
std::string slskdApiKey();
// A value of an answer (a search id, a user name) as one path segment: percent-encoded, and "."
// and ".." with their dots encoded too, so that no URL normalising takes them as steps.
std::string slskdPathSegment(std::string_view value);

// POST /api/v0/searches; 200 or 201 gives the search's id, anything else
// "slskd search failed (%d): %s" with the trimmed answer. While the daemon answers 429 (busy
// with other requests of the kind) the request is repeated after a pause that doubles from
// intervals().slskdRetry, at most six tries in all, with one line to `logf` per repeat.
Result<std::string> createSlskdSearch(const std::string& searchText, const logFunc& logf);
Result<std::string> createSlskdSearch(const std::string& searchText);
// Polls the search at once and then every intervals().searchPoll ("Search state: %s") until its
// state is terminal or, after a poll, intervals().searchDeadline has passed; time the search
// spends "Queued" behind the daemon's running searches does not count, up to ten deadlines in
// all. At the deadline ("Poll deadline reached, fetching current results") the search is
// stopped with PUT, since the daemon keeps a search's responses only once it has completed, and
// polled until its state holds "Completed", for intervals().searchStop at most (a line says so
// when it did not). Then fetchSlskdResponses. Each poll is cut off after 30 s.
// `stop`, when given, is asked before every poll: true stops the search with PUT and fails with
// "cancelled".
using stopFunc = std::function<bool()>;
Result<std::vector<slskdPeerResponse>> pollSlskdSearch(const std::string& id, const logFunc& logf,
                                                       const stopFunc& stop = {});
// True when the state holds "Completed", "TimedOut", "Errored" or "Cancelled" (exact case).
bool slskdSearchIsTerminal(std::string_view state);
// GET the search's responses; only 200 is accepted ("fetching responses failed (%d): %s"), an
// undecodable answer gives "decoding responses: %w". Logs "Fetched %d peer responses".
Result<std::vector<slskdPeerResponse>> fetchSlskdResponses(const std::string& id,
                                                           const logFunc& logf);
// DELETE the search; every failure is ignored.
void deleteSlskdSearch(const std::string& id);
// POST the folder's files (filename and size, in order) to the folder's user; 200 or 201 is
// success, anything else "slskd download request failed (%d): %s". A 429 is repeated as for
// createSlskdSearch.
Error queueSlskdDownload(const albumFolder& folder);

// What came of a download request: the folder's files the daemon queued, in the folder's order,
// and the name of each other one, with the daemon's reason in parentheses when it gave one.
struct slskdQueued {
  std::vector<slskdFile> Enqueued;
  std::vector<std::string> Refused;
};
// queueSlskdDownload, reading the daemon's answer: the refused files are named in one line to
// `logf`. An answer that lists nothing (older daemons) means every file was queued.
Result<slskdQueued> queueSlskdDownload(const albumFolder& folder, const logFunc& logf);
// GET the downloads from one peer; only 200 is accepted ("slskd transfers (%d): %s").
Result<std::vector<slskdTransferDir>> getSlskdTransfers(const std::string& username);

// Cancels and removes at the daemon every download from `username` of one of `files` (matched by
// remote name): DELETE /api/v0/transfers/downloads/USER/ID?remove=true for each. The first
// failure is returned ("slskd cancel (%d): %s" for a status other than 200 or 204), after the
// others were tried; a peer of whom the daemon lists nothing has nothing to cancel.
Error cancelSlskdDownloads(const std::string& username, const std::vector<slskdFile>& files);

// ---- Where the daemon stores a download ----
//
// The daemon splits a remote path on one separator (a backslash when the path holds one, else
// "/") and stores the file as <its download folder>/<last folder>/<file name>, each of the two
// segments made a valid local name. A name already taken there gets the form name_<ticks>.ext
// instead, so an earlier file is never replaced.

// One remote path segment as the local name the daemon gives it: NUL, every other control
// character (below 0x20, and 0x7f) and "/" become "_". Fails with "remote name %q cannot be a
// local name" for an empty segment, "." or "..", which name no file of their own.
Result<std::string> slskdLocalName(std::string_view segment);

// Where the daemon stores one downloaded file, relative to its download folder.
struct slskdLocalPath {
  std::string Folder;  // the last folder of the remote directory, as a local name
  std::string Name;    // the file's own name, as a local name
};
// The local place of a remote file name; fails with "remote file %q has no folder" when the name
// holds no separator, or with the error of slskdLocalName for either segment.
Result<slskdLocalPath> slskdLocalPathOf(std::string_view remoteFilename);

// When `candidate` is the daemon's form of `name` for a taken name (the name without its
// extension, "_", one or more digits, the extension: "01 Intro_639023117701234567.flac" for
// "01 Intro.flac"), those digits; otherwise empty.
std::string slskdTakenNameTicks(std::string_view candidate, std::string_view name);

// GET one peer's downloads, abandoned when the whole request takes longer than `deadline`. 200
// gives the directories, a 404 with an empty body (the daemon holds no downloads of the peer any
// more, such as after a clear of completed downloads) an answer that lists nothing; any other
// status fails with "slskd transfers (%d): %s".
struct slskdPeerTransfers {
  bool Listed = false;  // false: the daemon lists no downloads from this peer at all
  std::vector<slskdTransferDir> Directories;
};
Result<slskdPeerTransfers> readSlskdTransfers(const std::string& username, Millis deadline);

// ---- Release fetch ----

// Searches the network for "artist album", waits for the search, chooses the best candidate
// folder and queues its download; returns the folder once the daemon has accepted it. Progress
// goes to `logf`, the service log gets "[discover] ..." lines. Errors: "create search: %w",
// "poll search: %w", "no audio files found for %q by %s", "queue download: %w", and "the peer
// refused every file: %s" (the files, as queueSlskdDownload names them). The folder returned
// holds only the files the daemon queued. A search that was created is deleted on every way out.
// Blocks for the search wait (about 30 s, plus time queued behind other searches and the wait
// for the stop) plus the requests and any pauses for a busy daemon. Neither registers the
// download nor finishes a job: that is the caller's work.
// `stop` is handed to pollSlskdSearch.
Result<albumFolder> fetchRelease(const std::string& artist, const std::string& album,
                                 const logFunc& logf, const stopFunc& stop = {});

}  // namespace tw
