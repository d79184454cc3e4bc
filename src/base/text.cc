/*
 * Turns arbitrary bytes into forms fit for messages, logs and URLs, and adds small helpers for
 * trimming, case, affixes and joining. Quoting, control escaping and UTF-8 repair share one scan:
 * a strict decoder reports the length of the character at the current offset, and the loop either
 * handles that whole character or, on 0, deals with one byte and moves on. Trimming uses the same
 * decoder from both ends. No state is kept between calls, and results are new strings or plain
 * booleans.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <cctype>

namespace tw {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Len(std::string_view s, size_t i, char32_t* cp) {
  // Needs i < s.size(). Where char is signed, a lead byte such as 0xC3 would be negative without
  // the cast and pass the ASCII test below.
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t c;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1]; a sequence cut off by the end of
  // the text counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with c = 0x03 and gives (0x03 << 6) |
    // 0x29 = 0xE9.
    c = (c << 6) | (cb & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || c > 0x10FFFF ||
      (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  *cp = c;
  return n;
}

// Characters a reader can't see or that change how text around them is shown: the spaces other
// than U+0020, the format characters and the private-use areas. Quoting shows them as escapes.
bool isHiddenCharacter(char32_t c) {
  if (c == 0xA0 || c == 0xAD || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E ||
      c == 0x1680 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF)
    return true;
  return (c >= 0x600 && c <= 0x605) || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) ||
         (c >= 0xF0000 && c <= 0x10FFFF) || c == 0xFFFE || c == 0xFFFF;
}

// Appends the escape of a control character (C0, DEL or C1: \n, \x1b, \u0085, ...); false for
// any other character.
bool appendControlEscape(std::string& out, char32_t cp) {
  // The short names are tried first, since these characters are also below 0x20 and would
  // otherwise come out as \x0a and the like.
  switch (cp) {
    case '\a': out += "\\a"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\v': out += "\\v"; return true;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  } else if (cp >= 0x80 && cp < 0xA0) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  } else {
    return false;
  }
  return true;
}

// U+200B is outside the range, so trimSpace keeps it although quoteQ escapes it.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string encode(std::string_view s, bool spaceAsPlus) {
  std::string out;
  // Three characters per input byte is the worst case, so the string never has to grow.
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string quoteQ(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8Len(s, i, &cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Only one byte is given up, so valid text right after a bad byte is still decoded.
      i++;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (appendControlEscape(out, cp)) {
      // written
    } else if (isHiddenCharacter(cp)) {
      // Four hex digits can't hold values above 0xFFFF; U+F0000 becomes \U000f0000.
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(cp))
                         : fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8Len(s, i, &cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (appendControlEscape(out, cp)) {
      // written
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8Len(s, i, &cp);
    if (n == 0) {
      // These bytes are U+FFFD in UTF-8. One is written per bad byte, so a cut-off E2 82 yields
      // two.
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string urlEncode(std::string_view s) { return encode(s, true); }
std::string urlEncodePath(std::string_view s) { return encode(s, false); }

std::string trimSpace(std::string_view s) {
  auto isSpaceAt = [&](size_t i, size_t* len) {
    unsigned char c = s[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      *len = 1;
      return true;
    }
    char32_t cp;
    size_t n = utf8Len(s, i, &cp);
    if (n > 1 && isUnicodeSpace(cp)) {
      *len = n;
      return true;
    }
    return false;
  };
  size_t start = 0, len = 0;
  while (start < s.size() && isSpaceAt(start, &len)) start += len;
  size_t end = s.size();
  // Text that is all space has start == end here, so the loop is skipped and the result is empty.
  while (end > start) {
    // Step back to the start of the last character.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) k--;
    // The character found must end exactly at `end`. For "x" followed by E3 80 80, end is 4 and k
    // steps back to 1; the length 3 fits, and end becomes 1.
    if (isSpaceAt(k, &len) && k + len == end) {
      end = k;
    } else if (isSpaceAt(end - 1, &len) && len == 1) {
      end--;
    } else {
      break;
    }
  }
  return std::string(s.substr(start, end - start));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // Works byte by byte; in the C locale only ASCII letters change, so multi-byte characters stay
  // whole.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string joinSpaced(std::initializer_list<std::string_view> parts) {
  std::string out;
  // A flag, not out.empty(), so an empty first operand still gets its separator: "" and "a" give "
  // a".
  bool first = true;
  for (auto p : parts) {
    if (!first) out += ' ';
    out.append(p);
    first = false;
  }
  return out;
}

}  // namespace tw
