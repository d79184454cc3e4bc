#include "base/json.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tw {
namespace {

using nlohmann::json;

// The subtype of the binary values that stand in for numbers beyond the range of a double. JSON
// text never yields a binary value of its own.
constexpr std::uint8_t kBigNumber = 0x6E;

bool isBigNumber(const json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kBigNumber;
}

std::string bigNumberText(const json::binary_t& b) { return std::string(b.begin(), b.end()); }

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The code unit of a "\uXXXX" escape at `i`, or -1 when there is none.
long escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  for (size_t k = i + 2; k < i + 6; k++) {
    if (!isHex(s[k])) return -1;
  }
  return std::strtol(std::string(s.substr(i + 2, 4)).c_str(), nullptr, 16);
}

// A document the parser refuses although it is readable: with a surrogate escape that is not one
// half of a pair (read as U+FFFD), or a number beyond the range of a double (which fails only
// where that value is read). The text with the first written as \ufffd and the second as 0 and
// spaces, so that every byte keeps its place, and the texts of those numbers by their place among
// the document's numbers.
struct mendedText {
  std::string text;
  std::vector<std::pair<size_t, std::string>> bigNumbers;
};

std::optional<mendedText> mendForParser(std::string_view in) {
  mendedText m;
  bool changed = false;
  size_t numbers = 0;
  bool inString = false;
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    if (inString) {
      if (c == '"') inString = false;
      if (c != '\\') {
        m.text += c;
        i++;
        continue;
      }
      long unit = escapeAt(in, i);
      if (unit < 0) {  // another escape: both characters as they are
        m.text.append(in.substr(i, 2));
        i += 2;
        continue;
      }
      long next = escapeAt(in, i + 6);
      if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        m.text.append(in.substr(i, 12));
        i += 12;
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        m.text += "\\ufffd";
        changed = true;
        i += 6;
      } else {
        m.text.append(in.substr(i, 6));
        i += 6;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c != '-' && (c < '0' || c > '9')) {
      m.text += c;
      i++;
      continue;
    }
    size_t end = in.find_first_not_of("0123456789+-.eE", i);
    if (end == std::string_view::npos) end = in.size();
    std::string token(in.substr(i, end - i));
    // The parser reads numbers with strtod too: out of range means infinite, not tiny.
    if (isJsonNumberToken(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
      m.bigNumbers.emplace_back(numbers, token);
      m.text += '0';
      m.text.append(token.size() - 1, ' ');
      changed = true;
    } else {
      m.text += token;
    }
    numbers++;
    i = end;
  }
  if (!changed) return std::nullopt;
  return m;
}

// Builds the document as the parser's own builder does, putting a placeholder in place of each
// number that was beyond range.
class bigNumberBuilder {
 public:
  using domParser = nlohmann::detail::json_sax_dom_parser<json>;
  bigNumberBuilder(json& result, const std::vector<std::pair<size_t, std::string>>& big)
      : dom_(result, false), big_(big) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return placeholder() || dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    return placeholder() || dom_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const std::string& s) {
    return placeholder() || dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class E>
  bool parse_error(std::size_t pos, const std::string& token, const E& ex) {
    return dom_.parse_error(pos, token, ex);
  }

 private:
  // True when this number is one that was beyond range: its placeholder is in the document.
  bool placeholder() {
    size_t at = numbers_++;
    if (next_ == big_.size() || big_[next_].first != at) return false;
    const std::string& text = big_[next_++].second;
    json::binary_t b(std::vector<std::uint8_t>(text.begin(), text.end()), kBigNumber);
    dom_.binary(b);
    return true;
  }

  domParser dom_;
  const std::vector<std::pair<size_t, std::string>>& big_;
  size_t next_ = 0;
  size_t numbers_ = 0;
};

// Finds where a document that does not parse stops being JSON; builds nothing.
class errorLocator : public nlohmann::json_sax<json> {
 public:
  size_t at = 0;  // the number of bytes read when reading stopped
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
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
    at = pos;
    return false;
  }
};

// The character at `i` of valid UTF-8 for a message: 'x', a control character as '\x01', another
// one whole ('é').
std::string charAt(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c == '\'') return "'\\''";
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return "'" + std::string(text.substr(i, len)) + "'";
}

// The error of a document that is not JSON: where reading stopped, or that it stopped early.
Error syntaxError(std::string_view text, size_t stoppedAfter) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Error::make("empty document, no JSON value");
  if (stoppedAfter == 0 || stoppedAfter > text.size())
    return Error::make(fmt::format("JSON cut short after {} bytes", text.size()));
  size_t at = stoppedAfter - 1;  // on a character's first byte (`text` is valid UTF-8)
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) at--;
  return Error::make(fmt::format("invalid JSON at byte {} ({})", at + 1, charAt(text, at)));
}

// The first byte at which arrays and objects are open more than kMaxJsonDepth deep, or npos.
size_t tooDeepAt(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return std::string_view::npos;
}

// The value as compact JSON, placeholders as the numbers they hold.
void writeValue(const ojson& v, std::string& out) {
  if (v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kBigNumber) {
    out += bigNumberText(v.get_binary());
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += ojson(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out += ':';
      writeValue(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out += ',';
      writeValue(v[i], out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

bool holdsBigNumber(const ojson& v) {
  if (v.is_binary()) return true;
  if (v.is_object() || v.is_array()) {
    for (const auto& member : v) {
      if (holdsBigNumber(member)) return true;
    }
  }
  return false;
}

}  // namespace

bool isJsonNumberToken(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    return i - from;
  };
  if (i < t.size() && t[i] == '-') i++;
  if (i < t.size() && t[i] == '0') {
    i++;
  } else if (digits() == 0) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    i++;
    if (digits() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

Result<nlohmann::json> parseJson(std::string_view raw) {
  // No JSON document holds a NUL byte, which the parser would take for the end of its input, nor
  // starts with a byte order mark, which it would pass over.
  if (size_t nul = raw.find('\0'); nul != std::string_view::npos)
    return Error::make(fmt::format("invalid JSON at byte {} ('\\x00')", nul + 1));
  if (startsWith(raw, "\xEF\xBB\xBF")) return Error::make("invalid JSON at byte 1 (a byte order mark)");
  // Refused before anything is built: a document of nested arrays would otherwise take many
  // times its own size.
  if (size_t deep = tooDeepAt(raw); deep != std::string_view::npos)
    return Error::make(
        fmt::format("JSON nested deeper than {} levels at byte {}", kMaxJsonDepth, deep + 1));
  std::string text = validUtf8(raw);
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_discarded()) return doc;
  auto mended = mendForParser(text);
  if (mended) {
    json again;
    bigNumberBuilder builder(again, mended->bigNumbers);
    if (json::sax_parse(mended->text, &builder)) return again;
  }
  const std::string& located = mended ? mended->text : text;
  errorLocator locator;
  json::sax_parse(located, &locator);
  return syntaxError(located, locator.at);
}

std::string jsonKindText(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::null:
      return "null";
    default:
      if (isBigNumber(v)) return bigNumberText(v.get_binary()) + " (out of range)";
      return v.dump();
  }
}

Error jsonTypeError(std::string_view path, std::string_view expected, const nlohmann::json& v) {
  std::string text = fmt::format("expected {}, found {}", expected, jsonKindText(v));
  return Error::make(path.empty() ? text : std::string(path) + ": " + text);
}

std::string jsonNumberText(const nlohmann::json& v) {
  if (isBigNumber(v)) return bigNumberText(v.get_binary());
  if (v.is_number()) return v.dump();
  return "";
}

Result<double> readJsonNumber(const nlohmann::json& v, std::string_view path) {
  if (v.is_null()) return 0.0;
  if (!v.is_number()) return jsonTypeError(path, "a number", v);
  return v.get<double>();
}

Result<int64_t> readJsonInteger(const nlohmann::json& v, std::string_view path) {
  if (v.is_null()) return int64_t{0};
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT64_MAX}) return v.get<int64_t>();
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_integer()) {
    return Error::make(
        fmt::format("{}{}expected an integer, found {} (out of range)", path,
                    path.empty() ? "" : ": ", v.dump()));
  }
  return jsonTypeError(path, "an integer", v);
}

std::string writeJson(const ojson& value) {
  std::string raw;
  if (holdsBigNumber(value)) {
    writeValue(value, raw);
  } else {
    raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Outside strings JSON text never holds these characters, so a plain pass is enough.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tw
