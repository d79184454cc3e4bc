#include "base/json.h"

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

// A decoder names the character of a syntax error like this: 'x', '\'', '"', '\x01', the byte
// read as the character of the same number ('\u0080', '\u00e9' for a stray 0xE9).
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string ch;
  if (c < 0x80) {
    ch = std::string(1, static_cast<char>(c));
  } else {
    ch = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  std::string q = quoteQ(ch);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The syntax check of a JSON decoder, run only on a document that did not parse, so that the
// error names the byte where reading stopped and what was expected there, as the decoder words
// it: "invalid character '}' looking for beginning of object key string". The end of the input
// counts as one space, which is why a cut-off literal reads "invalid character ' ' in literal
// true (expecting 'e')" while a cut-off object or string reads "unexpected end of JSON input".
class SyntaxScan {
 public:
  // The error, or empty when the document is valid JSON after all.
  std::string run(std::string_view text) {
    for (unsigned char c : text) {
      if (!step(c)) return why_;
    }
    if (endTop_) return "";
    if (!step(' ')) return why_;
    return endTop_ ? "" : "unexpected end of JSON input";
  }

 private:
  enum State {
    BeginValue,
    BeginValueOrEmpty,
    BeginStringOrEmpty,
    BeginString,
    EndValue,
    EndTop,
    InString,
    InStringEsc,
    InStringEscU,
    Neg,
    Zero,
    Int,
    Dot,
    Dot0,
    E,
    ESign,
    E0,
    Literal,
  };
  enum Context { ObjectKey, ObjectValue, ArrayValue };

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool fail(unsigned char c, const std::string& context) {
    why_ = "invalid character " + quoteChar(c) + " " + context;
    return false;
  }

  bool beginLiteral(const char* word) {
    literal_ = word;
    literalAt_ = 1;
    state_ = Literal;
    return true;
  }

  bool endValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = EndTop;
      endTop_ = true;
      return step(c);
    }
    if (isSpace(c)) {
      state_ = EndValue;
      return true;
    }
    switch (stack_.back()) {
      case ObjectKey:
        if (c != ':') return fail(c, "after object key");
        stack_.back() = ObjectValue;
        state_ = BeginValue;
        return true;
      case ObjectValue:
        if (c == ',') {
          stack_.back() = ObjectKey;
          state_ = BeginString;
          return true;
        }
        if (c != '}') return fail(c, "after object key:value pair");
        break;
      case ArrayValue:
        if (c == ',') {
          state_ = BeginValue;
          return true;
        }
        if (c != ']') return fail(c, "after array element");
        break;
    }
    stack_.pop_back();
    state_ = EndValue;
    if (stack_.empty()) {
      state_ = EndTop;
      endTop_ = true;
    }
    return true;
  }

  bool beginValue(unsigned char c) {
    if (isSpace(c)) return true;
    if (c >= '1' && c <= '9') return (state_ = Int, true);
    switch (c) {
      case '{':
        stack_.push_back(ObjectKey);
        state_ = BeginStringOrEmpty;
        return true;
      case '[':
        stack_.push_back(ArrayValue);
        state_ = BeginValueOrEmpty;
        return true;
      case '"':
        state_ = InString;
        return true;
      case '-':
        state_ = Neg;
        return true;
      case '0':
        state_ = Zero;
        return true;
      case 't':
        return beginLiteral("true");
      case 'f':
        return beginLiteral("false");
      case 'n':
        return beginLiteral("null");
      default:
        return fail(c, "looking for beginning of value");
    }
  }

  bool step(unsigned char c) {
    switch (state_) {
      case BeginValue:
        return beginValue(c);
      case BeginValueOrEmpty:
        if (isSpace(c)) return true;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case BeginStringOrEmpty:
        if (isSpace(c)) return true;
        if (c == '}') {
          stack_.back() = ObjectValue;
          return endValue(c);
        }
        [[fallthrough]];
      case BeginString:
        if (isSpace(c)) return true;
        if (c != '"') return fail(c, "looking for beginning of object key string");
        state_ = InString;
        return true;
      case EndValue:
        return endValue(c);
      case EndTop:
        return isSpace(c) || fail(c, "after top-level value");
      case InString:
        if (c == '"') return (state_ = EndValue, true);
        if (c == '\\') return (state_ = InStringEsc, true);
        return c >= 0x20 || fail(c, "in string literal");
      case InStringEsc:
        if (c == 'u') return (hexLeft_ = 4, state_ = InStringEscU, true);
        if (std::string_view("bfnrt\\/\"").find(static_cast<char>(c)) == std::string_view::npos)
          return fail(c, "in string escape code");
        state_ = InString;
        return true;
      case InStringEscU:
        if (!std::isxdigit(c)) return fail(c, "in \\u hexadecimal character escape");
        if (--hexLeft_ == 0) state_ = InString;
        return true;
      case Neg:
        if (c == '0') return (state_ = Zero, true);
        if (c >= '1' && c <= '9') return (state_ = Int, true);
        return fail(c, "in numeric literal");
      case Int:
        if (isDigit(c)) return true;
        [[fallthrough]];
      case Zero:
        if (c == '.') return (state_ = Dot, true);
        if (c == 'e' || c == 'E') return (state_ = E, true);
        return endValue(c);
      case Dot:
        if (isDigit(c)) return (state_ = Dot0, true);
        return fail(c, "after decimal point in numeric literal");
      case Dot0:
        if (isDigit(c)) return true;
        if (c == 'e' || c == 'E') return (state_ = E, true);
        return endValue(c);
      case E:
        if (c == '+' || c == '-') return (state_ = ESign, true);
        [[fallthrough]];
      case ESign:
        if (isDigit(c)) return (state_ = E0, true);
        return fail(c, "in exponent of numeric literal");
      case E0:
        if (isDigit(c)) return true;
        return endValue(c);
      case Literal: {
        char want = literal_[literalAt_];
        if (c != static_cast<unsigned char>(want)) {
          return fail(c, std::string("in literal ") + literal_ + " (expecting " +
                             quoteChar(static_cast<unsigned char>(want)) + ")");
        }
        if (literal_[++literalAt_] == '\0') state_ = EndValue;
        return true;
      }
    }
    return true;
  }

  State state_ = BeginValue;
  std::vector<Context> stack_;
  bool endTop_ = false;
  const char* literal_ = "";
  size_t literalAt_ = 0;
  int hexLeft_ = 0;
  std::string why_;
};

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

// Whether `t` is one number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumberToken(std::string_view t) {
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

// A document the parser refuses although a decoder reads it: with a surrogate escape that is not
// one half of a pair (a decoder reads U+FFFD), or a number beyond the range of a double (a
// decoder fails only on the value that holds it). The text with the first written as \ufffd and
// the second as 0, and the texts of those numbers by their place among the document's numbers.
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
    if (isNumberToken(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
      m.bigNumbers.emplace_back(numbers, token);
      m.text += '0';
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

std::string typeWord(const json& v) {
  if (v.is_boolean()) return "bool";
  if (isBigNumber(v)) return "number";
  return v.type_name();
}

Error cannotUnmarshal(const std::string& what, std::string_view into) {
  return Error::make("json: cannot unmarshal " + what + " into " + std::string(into));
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

Result<nlohmann::json> parseJson(std::string_view raw) {
  // A NUL byte ends the input for the parser, and it passes over a byte order mark; to a decoder
  // both are characters that no JSON document holds there.
  if (raw.find('\0') == std::string_view::npos && !startsWith(raw, "\xEF\xBB\xBF")) {
    std::string text = validUtf8(raw);
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_discarded()) return doc;
    if (auto mended = mendForParser(text)) {
      json again;
      bigNumberBuilder builder(again, mended->bigNumbers);
      if (json::sax_parse(mended->text, &builder)) return again;
    }
  }
  // The decoder judges the bytes as they came; a string holding invalid UTF-8 is no syntax error.
  std::string why = jsonSyntaxError(raw);
  return Error::make(why.empty() ? "unexpected end of JSON input" : why);
}

std::string jsonSyntaxError(std::string_view text) { return SyntaxScan().run(text); }

std::string jsonNumberText(const nlohmann::json& v) {
  if (isBigNumber(v)) return bigNumberText(v.get_binary());
  if (v.is_number()) return v.dump();
  return "";
}

Result<double> readJsonNumber(const nlohmann::json& v, std::string_view into) {
  if (v.is_null()) return 0.0;
  if (isBigNumber(v)) return cannotUnmarshal("number " + bigNumberText(v.get_binary()), into);
  if (!v.is_number()) return cannotUnmarshal(typeWord(v), into);
  return v.get<double>();
}

Result<int64_t> readJsonInteger(const nlohmann::json& v, std::string_view into) {
  if (v.is_null()) return int64_t{0};
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT64_MAX}) return v.get<int64_t>();
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number() || isBigNumber(v)) return cannotUnmarshal("number " + jsonNumberText(v), into);
  return cannotUnmarshal(typeWord(v), into);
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
