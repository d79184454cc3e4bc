// Starting fetch jobs: the request bodies read, one job per id at a time, and the background task
// of each job.
#include <memory>

#include "base/background.h"
#include "base/console.h"
#include "base/text.h"
#include "discover/discover.h"
#include "jobs/jobs.h"
#include "monitor/monitor.h"
#include "slskd/slskd.h"

namespace tw {
namespace {

using nlohmann::json;

// The string members `keys` of a JSON object; a missing or null member is empty. Anything else
// (not JSON, not an object, a member of another type) is an error.
Error readStrings(std::string_view body,
                  std::initializer_list<std::pair<const char*, std::string*>> keys) {
  auto doc = parseJson(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error::make("not a JSON object");
  for (auto [key, out] : keys) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return Error::make(std::string("member ") + key + " is not a string");
    *out = it->get<std::string>();
  }
  return {};
}

// Runs the job's task on the lane of fetch jobs; a job that has to wait for a free slot says so.
void runJob(const std::shared_ptr<fetchEntry>& job, const std::string& name,
            std::function<void()> task) {
  runInBackground(work::fetchJob, name, std::move(task),
                  [job] { job->appendLog("Waiting for a free slot…"); });
}

void runReleaseFetch(const std::shared_ptr<fetchEntry>& job) {
  auto folder =
      fetchRelease(job->Artist, job->Album, job->logf(), [job] { return job->cancelRequested(); });
  if (job->cancelRequested()) {
    // Cancelled while searching, or just as the download was queued: nothing is left queued.
    if (folder) (void)cancelSlskdDownloads(folder->Username, folder->Files);
    logFormat("[discover] fetch cancelled for {} by {}", quoteQ(job->Album), job->Artist);
    job->appendLog("Cancelled");
    job->finish(Error::make("cancelled"));
    return;
  }
  if (!folder) {
    logFormat("[discover] fetch failed for {} by {}: {}", quoteQ(job->Album), job->Artist,
              folder.error().text());
    job->finish(folder.error());
    return;
  }
  logFormat("[discover] fetch complete for {} by {}, registering for import", quoteQ(job->Album),
            job->Artist);
  registerDownload(job->ID, job->Artist, job->Album, *folder, job);
}

void runArtistFetch(const std::shared_ptr<fetchEntry>& job) {
  Error err =
      fetchArtist(job->ID, job->Artist, job->logf(), [job] { return job->cancelRequested(); });
  if (job->cancelRequested()) {
    logFormat("[discover] artist fetch cancelled for {}", job->Artist);
    job->appendLog("Cancelled");
    job->finish(Error::make("cancelled"));
    return;
  }
  if (err) {
    logFormat("[discover] artist fetch failed for {}: {}", job->Artist, err.text());
  } else {
    logFormat("[discover] artist fetch complete for {}", job->Artist);
  }
  job->finish(err);
}

}  // namespace

constexpr size_t maxFieldBytes = 1000;

// A field of a fetch request travels into searches, paths, logs and the page: it is bounded, and
// it holds no control character (C0, DEL or C1).
static Error checkField(const char* name, const std::string& value) {
  if (value.size() > maxFieldBytes)
    return Error::make(fmt::format("{} is longer than {} bytes", name, maxFieldBytes));
  for (size_t i = 0; i < value.size(); i++) {
    auto c = static_cast<unsigned char>(value[i]);
    auto next = i + 1 < value.size() ? static_cast<unsigned char>(value[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F || (c == 0xC2 && next >= 0x80 && next < 0xA0))
      return Error::make(fmt::format("{} holds a control character", name));
  }
  return {};
}

Result<releaseFetchRequest> readReleaseFetch(std::string_view body) {
  releaseFetchRequest r;
  const Error required = Error::make("id, artist and album are required");
  if (readStrings(body, {{"id", &r.ID}, {"artist", &r.Artist}, {"album", &r.Album}}))
    return required;
  if (r.ID.empty() || r.Artist.empty() || r.Album.empty()) return required;
  if (auto err = checkField("id", r.ID); err) return err;
  if (auto err = checkField("artist", r.Artist); err) return err;
  if (auto err = checkField("album", r.Album); err) return err;
  return r;
}

Result<artistFetchRequest> readArtistFetch(std::string_view body) {
  artistFetchRequest r;
  const Error required = Error::make("id and name are required");
  if (readStrings(body, {{"id", &r.ID}, {"name", &r.Name}})) return required;
  if (r.ID.empty() || r.Name.empty()) return required;
  if (auto err = checkField("id", r.ID); err) return err;
  if (auto err = checkField("name", r.Name); err) return err;
  return r;
}

Result<std::string> readJobID(std::string_view body) {
  std::string id;
  const Error required = Error::make("id is required");
  if (readStrings(body, {{"id", &id}}) || id.empty()) return required;
  if (auto err = checkField("id", id); err) return err;
  return id;
}

void startReleaseFetch(const releaseFetchRequest& r) {
  auto job = newFetchEntryUnlessRunning(r.ID, r.Artist, r.Album);
  if (!job) return;
  logFormat("[discover] starting fetch: {} by {} (mbid: {})", quoteQ(r.Album), r.Artist, r.ID);
  runJob(job, "release fetch " + r.ID, [job] { runReleaseFetch(job); });
}

void startArtistFetch(const artistFetchRequest& r) {
  auto job = newFetchEntryUnlessRunning(r.ID, r.Name, "");
  if (!job) return;
  logFormat("[discover] starting artist fetch: {} ({})", r.Name, r.ID);
  runJob(job, "artist fetch " + r.ID, [job] { runArtistFetch(job); });
}

}  // namespace tw
