// The last import report kept in the state store: its JSON form written when a run publishes it,
// read back at start-up.
#include <chrono>

#include "base/json.h"
#include "importer/session.h"
#include "state/state.h"

namespace tw {
namespace {

using nlohmann::json;

// Anything finer than a millisecond is cut off: 1234567 microseconds are stored as 1234. The zero
// time is stored as 0 and comes back as the zero time.
int64_t toMs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint fromMs(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

json stepJson(const StepStatus& s) {
  return json{{"skipped", s.Skipped}, {"error", s.Err ? json(s.Err.text()) : json(nullptr)}};
}
StepStatus stepFrom(const json& j) {
  StepStatus s;
  // value() uses its default only when the key is absent. A present value that cannot be converted
  // throws json::exception, which sessionFromText catches, so one bad field rejects the whole
  // report.
  s.Skipped = j.value("skipped", false);
  if (auto it = j.find("error"); it != j.end() && it->is_string())
    s.Err = Error::make(it->get<std::string>());
  return s;
}

json albumJson(const AlbumResult& a) {
  json j{{"name", a.Name}, {"path", a.Path}, {"metadataSource", a.MetadataSource},
         {"trackCount", a.TrackCount}, {"fatalStep", a.FatalStep}};
  // The key is left out for an album without metadata, so albumFrom leaves the pointer null
  // instead of building an empty MusicMetadata.
  if (a.Metadata) {
    const MusicMetadata& m = *a.Metadata;
    j["metadata"] = json{{"artist", m.Artist}, {"album", m.Album}, {"title", m.Title},
                         {"year", m.Year},     {"date", m.Date},   {"quality", m.Quality}};
  }
  const LyricsStats& l = a.LyricsStats;
  j["lyrics"] = json{{"total", l.Total}, {"synced", l.Synced}, {"plain", l.Plain},
                     {"alreadyHad", l.AlreadyHad}, {"notFound", l.NotFound}};
  const CoverArtStats& c = a.CoverArtStats;
  j["cover"] = json{{"found", c.Found}, {"embedded", c.Embedded}, {"source", c.Source}};
  json steps = json::object();
  // Status is a pointer to an AlbumResult member, and entries without one have nothing to store.
  // The step's name is the key, so renaming a step makes earlier reports lose its status on
  // reading.
  for (const stepEntry& step : albumSteps)
    if (step.Status) steps[std::string(step.Name)] = stepJson(a.*step.Status);
  j["steps"] = std::move(steps);
  return j;
}

// Absent or non-object groups keep the defaults of a new AlbumResult, so a report with fewer
// fields still loads.
std::shared_ptr<AlbumResult> albumFrom(const json& j) {
  auto a = std::make_shared<AlbumResult>();
  a->Name = j.value("name", "");
  a->Path = j.value("path", "");
  a->MetadataSource = j.value("metadataSource", "");
  a->TrackCount = j.value("trackCount", 0);
  a->FatalStep = j.value("fatalStep", "");
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
    auto m = std::make_shared<MusicMetadata>();
    m->Artist = it->value("artist", "");
    m->Album = it->value("album", "");
    m->Title = it->value("title", "");
    m->Year = it->value("year", "");
    m->Date = it->value("date", "");
    m->Quality = it->value("quality", "");
    a->Metadata = std::move(m);
  }
  if (auto it = j.find("lyrics"); it != j.end() && it->is_object()) {
    a->LyricsStats.Total = it->value("total", 0);
    a->LyricsStats.Synced = it->value("synced", 0);
    a->LyricsStats.Plain = it->value("plain", 0);
    a->LyricsStats.AlreadyHad = it->value("alreadyHad", 0);
    a->LyricsStats.NotFound = it->value("notFound", 0);
  }
  if (auto it = j.find("cover"); it != j.end() && it->is_object()) {
    a->CoverArtStats.Found = it->value("found", false);
    a->CoverArtStats.Embedded = it->value("embedded", false);
    a->CoverArtStats.Source = it->value("source", "");
  }
  // Walks the albumSteps table, not the stored keys, so a stored name the table lacks is ignored.
  if (auto it = j.find("steps"); it != j.end() && it->is_object())
    for (const stepEntry& step : albumSteps)
      if (auto s = it->find(std::string(step.Name)); step.Status && s != it->end() &&
                                                     s->is_object())
        (*a).*step.Status = stepFrom(*s);
  return a;
}

}  // namespace

std::string sessionText(const ImportSession& session) {
  json albums = json::array();
  for (const auto& a : session.Albums) albums.push_back(albumJson(*a));
  return json{{"startedAt", toMs(session.StartedAt)},
              {"finishedAt", toMs(session.FinishedAt)},
              {"albums", std::move(albums)}}
      .dump();
}

// Fails on text that does not parse, on a top level that is not an object and on a field of the
// wrong type. A missing albums array gives a session with no albums, and array items that are not
// objects are skipped.
Result<std::shared_ptr<ImportSession>> sessionFromText(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error::make("not a JSON object");
  try {
    auto session = std::make_shared<ImportSession>();
    session->StartedAt = fromMs(doc->value("startedAt", int64_t{0}));
    session->FinishedAt = fromMs(doc->value("finishedAt", int64_t{0}));
    if (auto it = doc->find("albums"); it != doc->end() && it->is_array())
      for (const json& a : *it)
        if (a.is_object()) session->Albums.push_back(albumFrom(a));
    return session;
  } catch (const json::exception& e) {
    return Error::make(e.what());
  }
}

// False means no store or no stored text; then, as on an error, the last session is left as it
// was.
Result<bool> restoreLastSession() {
  stateStore* db = processState();
  if (!db) return false;
  auto text = db->loadSession();
  if (!text) return text.error();
  if (text->empty()) return false;
  auto session = sessionFromText(*text);
  if (!session) return wrap(session.error(), "the last import report");
  // Unlike publishSession, this keeps the stored FinishedAt and writes nothing back.
  restoreSession(std::move(*session));
  return true;
}

}  // namespace tw
