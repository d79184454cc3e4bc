#include "main/page.h"

#include <fmt/format.h>

#include "base/text.h"
#include "main/assets.h"
#include "main/page_format.h"

namespace tw {
namespace mustache = kainjow::mustache;

namespace {

// {{#not}}Name{{/not}} renders "true" when the value Name is false or missing, else "false".
// The page itself uses inverted sections; this keeps the engine's function set complete.
mustache::data notFunction() {
  return mustache::lambda2{[](const std::string& text, const mustache::renderer& render) {
    std::string name = trimSpace(text);
    return render("{{#" + name + "}}false{{/" + name + "}}{{^" + name + "}}true{{/" + name + "}}");
  }};
}

mustache::data metadataView(const AlbumResult& a) {
  if (!a.Metadata) return false;
  mustache::data md;
  md["Artist"] = a.Metadata->Artist;
  md["Album"] = a.Metadata->Album;
  md["Year"] = a.Metadata->Year;
  md["HasYear"] = !a.Metadata->Year.empty();
  return md;
}

// The source pill: absent for an empty source, the known sources by name, anything else unknown.
mustache::data pillView(const std::string& source) {
  if (source.empty()) return false;
  mustache::data pill;
  if (source == "beets") {
    pill["Class"] = "pill-beets", pill["Text"] = "beets";
  } else if (source == "musicbrainz") {
    pill["Class"] = "pill-musicbrainz", pill["Text"] = "MusicBrainz";
  } else if (source == "file_tags") {
    pill["Class"] = "pill-file_tags", pill["Text"] = "file tags";
  } else {
    pill["Class"] = "pill-unknown", pill["Text"] = "unknown";
  }
  return pill;
}

mustache::data lyricsView(const LyricsStats& s) {
  mustache::data v;
  v["None"] = s.Total == 0;
  v["Downloaded"] = std::to_string(s.Downloaded());
  v["AnyDownloaded"] = s.Downloaded() > 0;
  v["Total"] = std::to_string(s.Total);
  auto count = [&](const char* key, int n) {
    v[key] = n > 0 ? mustache::data(std::to_string(n)) : mustache::data(false);
  };
  count("Synced", s.Synced);
  count("Plain", s.Plain);
  count("AlreadyHad", s.AlreadyHad);
  count("NotFound", s.NotFound);
  v["SyncedAndPlain"] = s.Synced > 0 && s.Plain > 0;
  return v;
}

mustache::data coverView(const CoverArtStats& c) {
  mustache::data v;
  v["Embedded"] = c.Found && c.Embedded;
  v["NotEmbedded"] = c.Found && !c.Embedded;
  v["NotFound"] = !c.Found;
  v["Source"] = c.Source;
  return v;
}

mustache::data stepsView(const AlbumResult& a) {
  mustache::data cells{mustache::data::type::list};
  for (const auto& step : albumSteps) {
    if (!step.Status) continue;  // a step the report does not show
    mustache::data cell;
    cell["Cell"] = stepCell(step, a.*step.Status, a.FatalStep);
    cells.push_back(cell);
  }
  return cells;
}

mustache::data albumView(const AlbumResult& a) {
  mustache::data v;
  v["Name"] = a.Name;
  v["Path"] = a.Path;
  v["Succeeded"] = a.Succeeded();
  v["HasWarnings"] = a.HasWarnings();
  v["FatalStep"] = a.FatalStep;
  v["Metadata"] = metadataView(a);
  v["Pill"] = pillView(a.MetadataSource);
  v["TrackCount"] = std::to_string(a.TrackCount);
  v["Lyrics"] = lyricsView(a.LyricsStats);
  v["Cover"] = coverView(a.CoverArtStats);
  v["Steps"] = stepsView(a);
  return v;
}

mustache::data sessionView(const ImportSession& s) {
  mustache::data v;
  v["StartedAt"] = formatStartTime(s.StartedAt);
  v["Duration"] = duration(s.StartedAt, s.FinishedAt);
  mustache::data albums{mustache::data::type::list};
  for (const auto& a : s.Albums) albums.push_back(albumView(*a));
  v["Albums"] = std::move(albums);
  return v;
}

}  // namespace

mustache::data pageView(const templateData& data) {
  mustache::data v;
  v["not"] = notFunction();
  v["Running"] = data.Running;
  v["Progress"] = progressText(data.Progress);
  v["Version"] = data.Version;
  // Escaped as a URL query value; the template then escapes it once more for the attribute.
  v["VersionQuery"] = urlEncodePath(data.Version);
  v["Session"] = data.Session ? sessionView(*data.Session) : mustache::data(false);
  return v;
}

Result<PageTemplate> PageTemplate::parse(std::string_view name, std::string_view source) {
  mustache::mustache tmpl{std::string(source)};
  if (!tmpl.is_valid())
    return Error::make("template: " + std::string(name) + ": " + tmpl.error_message());
  tmpl.set_custom_escape([](const std::string& s) { return templateEscape(s); });
  return PageTemplate(std::move(tmpl));
}

Result<PageTemplate> PageTemplate::parseEmbedded() {
  constexpr std::string_view name = "index.html.tmpl";
  auto source = embeddedAsset(name);
  if (!source) return Error::make(fmt::format("template: {}: not embedded", name));
  return parse(name, *source);
}

Error PageTemplate::render(const templateData& data, std::string& out) const {
  // The engine records render errors in the template object, so each rendering works on its own
  // copy of the parsed tree and concurrent requests never share mutable state.
  mustache::mustache tmpl = tmpl_;
  tmpl.render(pageView(data), [&out](const std::string& chunk) { out += chunk; });
  if (!tmpl.is_valid()) return Error::make(tmpl.error_message());
  return {};
}

}  // namespace tw
