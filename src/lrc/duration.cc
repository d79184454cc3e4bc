// A track's playing time, as ffprobe reports it for the container.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/base.h"
#include "cmd/cmd.h"
#include "lrc/lrc.h"

namespace tw {
namespace {

bool isDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

// The number syntax of Go's strconv.ParseFloat: an optional sign, then "inf", "infinity" or "nan"
// (any case; no sign before "nan"), or decimal or "0x" hexadecimal digits with at most one point
// and an exponent ("e" for decimal, mandatory "p" for hexadecimal), underscores only between
// digits.
bool isGoFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (equalsIgnoreCase(body, "inf") || equalsIgnoreCase(body, "infinity")) return true;
  if (equalsIgnoreCase(s, "nan")) return true;

  size_t i = 0;
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) i = 2;
  bool digits = false, point = false;
  char prev = 0;
  for (; i < body.size(); i++) {
    char c = body[i];
    if (isDigit(c, hex)) {
      digits = true;
    } else if (prev == '_') {
      return false;
    } else if (c == '.' && !point) {
      point = true;
    } else if (c == '_' && isDigit(prev, hex)) {
      // a digit separator
    } else {
      break;
    }
    prev = c;
  }
  if (!digits || prev == '_') return false;
  if (i == body.size()) return !hex;
  char e = static_cast<char>(std::tolower(static_cast<unsigned char>(body[i])));
  if (e != (hex ? 'p' : 'e')) return false;
  i++;
  if (i < body.size() && (body[i] == '+' || body[i] == '-')) i++;
  bool expDigits = false;
  for (prev = 0; i < body.size(); i++) {
    char c = body[i];
    if (isDigit(c, false)) {
      expDigits = true;
    } else if (c != '_' || !isDigit(prev, false)) {
      return false;
    }
    prev = c;
  }
  return expDigits && prev != '_';
}

// strconv.ParseFloat(s, 64) with its error texts.
Result<double> parseFloat(const std::string& s) {
  auto fail = [&](const char* why) {
    return Error::make("strconv.ParseFloat: parsing " + quoteQ(s) + ": " + why);
  };
  if (!isGoFloat(s)) return fail("invalid syntax");
  std::string plain;
  for (char c : s) {
    if (c != '_') plain += c;
  }
  errno = 0;
  double v = std::strtod(plain.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) return fail("value out of range");
  return v;
}

}  // namespace

Result<int> TrackDuration(const std::string& path) {
  CmdOutput out;
  if (auto err = runCapture("ffprobe",
                            {"-v", "error", "-show_entries", "format=duration", "-of",
                             "default=noprint_wrappers=1:nokey=1", safeArgPath(path)},
                            Capture::Separate, &out);
      err) {
    return Error::withCause(fmt::format("ffprobe error: {} ({})", err.text(), out.err), err);
  }
  std::string raw = trimSpace(out.out);
  if (raw.empty()) return Error::make("empty duration output from ffprobe");
  auto seconds = parseFloat(raw);
  if (!seconds) {
    return Error::withCause(
        fmt::format("parse duration: {} (raw={})", seconds.error().text(), quoteQ(raw)),
        seconds.error());
  }
  double rounded = std::trunc(*seconds + 0.5);
  // An infinite or absurd playing time has no whole number of seconds.
  if (!std::isfinite(rounded) || rounded > std::numeric_limits<int>::max() ||
      rounded < std::numeric_limits<int>::min()) {
    return Error::make("duration out of range (raw=" + quoteQ(raw) + ")");
  }
  return static_cast<int>(rounded);
}

}  // namespace tw
