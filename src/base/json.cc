#include "base/json.h"

#include <cctype>
#include <vector>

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

}  // namespace

Result<nlohmann::json> parseJson(std::string_view raw) {
  std::string text = validUtf8(raw);
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_discarded()) return doc;
  // The decoder judges the bytes as they came; a string holding invalid UTF-8 is no syntax error.
  std::string why = SyntaxScan().run(raw);
  return Error::make(why.empty() ? "unexpected end of JSON input" : why);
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
