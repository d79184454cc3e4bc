#include "base/json.h"

#include "base/text.h"

namespace tw {
namespace {

using nlohmann::json;

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                   ? 1
               : (c >= 0xC2 && c <= 0xDF) ? 2
               : (c >= 0xE0 && c <= 0xEF) ? 3
               : (c >= 0xF0 && c <= 0xF4) ? 4
                                          : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && c == 0xE0) lo = 0xA0;  // overlong
      if (k == 1 && c == 0xED) hi = 0x9F;  // surrogates
      if (k == 1 && c == 0xF0) lo = 0x90;  // overlong
      if (k == 1 && c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
      ok = d >= lo && d <= hi;
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// A decoder names the character of a syntax error like this: 'x', '\'', '"', '\x01'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = quoteQ(std::string(1, c));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Collects where parsing stopped.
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

Error syntaxError(const std::string& text) {
  SyntaxProbe probe;
  json::sax_parse(text, &probe);
  if (probe.position == 0 || probe.position > text.size())
    return Error::make("unexpected end of JSON input");
  return Error::make("invalid character " + quoteChar(text[probe.position - 1]) +
                     " looking for beginning of value");
}

}  // namespace

Result<nlohmann::json> parseJson(std::string_view raw) {
  std::string text = validUtf8(raw);
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_discarded()) return doc;
  return syntaxError(text);
}

std::string writeJson(const ojson& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
