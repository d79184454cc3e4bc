// One LRCLIB lookup by artist, title, album and duration, and plain lyrics turned into LRC lines.
#include <nlohmann/json.hpp>
#include <string>

#include "base/base.h"
#include "lrc/lrc.h"

namespace tw {
namespace {

using nlohmann::json;

// A member that is missing or null reads as empty; any other non-text value is a malformed answer.
Result<std::string> lyricsMember(const json& answer, const char* key) {
  // The end test has to come before the iterator is used, as a missing key has no value to look
  // at.
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error::make(std::string("member ") + key + " is not a string");
  return it->get<std::string>();
}

}  // namespace

// Synced lyrics win over plain ones, and an answer with neither is an error, so a successful
// result has text. The duration goes out as given, 0 included.
Result<Lyrics> fetchLRCLibLyrics(const std::string& artist, const std::string& title,
                                 const std::string& album, int duration) {
  std::string url = lrclibUrl() + "/api/get?artist_name=" + urlEncode(artist) +
                    "&track_name=" + urlEncode(title) + "&album_name=" + urlEncode(album) +
                    "&duration=" + std::to_string(duration);
  auto resp = httpGet(url, {}, kLyricsAnswerLimit);
  if (!resp) return wrap(resp.error(), "lrclib fetch error");
  if (resp->status != 200)
    return Error::make(fmt::format("lrclib returned status {}", resp->status));

  auto parsed = parseJson(resp->body);
  if (!parsed) return wrap(parsed.error(), "parsing lrclib json");
  const json& answer = *parsed;
  std::string synced, plain;
  // A bare JSON null skips the member reads and ends as "no lyrics found", not as a parse error.
  if (!answer.is_null()) {
    if (!answer.is_object()) return wrap(Error::make("not a JSON object"), "parsing lrclib json");
    auto s = lyricsMember(answer, "syncedLyrics");
    if (!s) return wrap(s.error(), "parsing lrclib json");
    // Both members are read before either is chosen, so a malformed plainLyrics fails the answer
    // even when synced lyrics are there.
    auto p = lyricsMember(answer, "plainLyrics");
    if (!p) return wrap(p.error(), "parsing lrclib json");
    synced = std::move(*s);
    plain = std::move(*p);
  }

  if (!synced.empty()) return Lyrics{synced, true};
  if (!plain.empty()) return Lyrics{plainToLRC(plain), false};
  return Error::make("no lyrics found");
}

std::string plainToLRC(const std::string& plain) {
  std::string out;
  size_t start = 0;
  for (;;) {
    // Each newline ends one piece and starts another: "a\n" gives "a" and an empty piece, so two
    // stamped lines, and empty text gives one.
    size_t end = plain.find('\n', start);
    std::string_view piece = std::string_view(plain).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    out += "[00:00.00] ";
    // Trimming also removes the carriage return that a "\r\n" ending leaves on the piece.
    out += trimSpace(piece);
    out += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace tw
