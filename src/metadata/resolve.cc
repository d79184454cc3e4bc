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

// Go's encoding/json names a character of a syntax error like this: 'x', '\'', '"', '\x01'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = quoteQ(std::string(1, c));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Collects where parsing stopped, so the error can read as the JSON decoder's messages do.
struct SyntaxProbe : nlohmann::json_sax<json> {
  size_t position = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t pos, const std::string&,
                   const nlohmann::detail::exception&) override {
    position = pos;
    return false;
  }
};

Error jsonSyntaxError(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return Error::make("unexpected end of JSON input");
  if (std::string_view("{[\"-0123456789tfn").find(text[first]) == std::string_view::npos) {
    return Error::make("invalid character " + quoteChar(text[first]) +
                       " looking for beginning of value");
  }
  SyntaxProbe probe;
  json::sax_parse(text, &probe);
  if (probe.position == 0 || probe.position > text.size()) {
    return Error::make("unexpected end of JSON input");
  }
  return Error::make("invalid character " + quoteChar(text[probe.position - 1]) +
                     " looking for beginning of value");
}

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
  CmdOutput out;
  if (auto err = runCapture("curl", {"-s", recordingSearchUrl(fileStem(filename))},
                            Capture::Separate, &out);
      err) {
    return err;
  }
  json answer = json::parse(out.out, nullptr, false);
  if (answer.is_discarded()) return jsonSyntaxError(out.out);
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
