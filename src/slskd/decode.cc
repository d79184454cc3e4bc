// Decoding of the daemon's answers into the wire records, read straight from the text with
// simdjson's on-demand reader: no document is built. Keys are matched without regard to letter
// case and unknown ones skipped; a value of the wrong kind is reported with the path that leads to
// it from the top of the answer ("[3].files[2].size: expected an integer, found a string").
//
// The answers are read as the shared JSON reader reads them: every value is walked, so that text
// that is not JSON fails whatever the records hold, and then fails with that reader's own message;
// bytes that are not UTF-8 are mended the same way (only then is the text copied); a lone
// surrogate escape reads as U+FFFD and a number beyond the range of a double fails only where it
// is read. Where an object names one member twice (in any letter case), the members are read in
// the order of their keys, as that reader's document holds them.
//
// A search's responses, the largest answers by far, are read one response at a time, so that the
// reader never needs room for more than the largest one.
#include <simdjson.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "base/console.h"
#include "base/text.h"
#include "slskd/slskd.h"

namespace tw {
namespace {

namespace od = simdjson::ondemand;
using nlohmann::json;

// Where a value sits in the answer, kept as a chain up to the top and written out only for an
// error: "directories[1].files[0]".
struct at {
  const at* parent = nullptr;
  const char* key = nullptr;  // a member, or an element when null
  size_t index = 0;

  at field(const char* k) const { return {this, k, 0}; }
  at element(size_t i) const { return {this, nullptr, i}; }
  std::string text() const {
    if (!parent) return "";
    std::string s = parent->text();
    if (key) return s.empty() ? std::string(key) : s + "." + key;
    return s + "[" + std::to_string(index) + "]";
  }
};

bool equalFold(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The slots of an object's members that are read; each reader names its own.
constexpr int kUnknown = -1;

// Reads values into records. `broken` is set for text the shared reader would not read (or would
// refuse as too deep); `reorder` when an object names a member twice, so that the answer has to be
// read again in the order of its keys.
class reader {
 public:
  bool broken = false;
  bool reorder = false;
  std::vector<std::string>* log = nullptr;  // passed-over entries, when the answer keeps any

  // ---- Values of any kind, walked so that all of the text is checked ----

  void skip(od::value v, size_t depth) {
    od::json_type t;
    if (v.type().get(t)) return fail();
    switch (t) {
      case od::json_type::array: {
        od::array a;
        if (!enter(depth) || v.get_array().get(a)) return fail();
        for (auto e : a) {
          od::value x;
          if (e.get(x)) return fail();
          skip(x, depth + 1);
          if (broken) return;
        }
        return;
      }
      case od::json_type::object: {
        od::object o;
        if (!enter(depth) || v.get_object().get(o)) return fail();
        for (auto f : o) {
          od::field fl;
          if (std::move(f).get(fl)) return fail();
          std::string_view key;
          if (!fieldKey(fl, key)) return;
          skip(fl.value(), depth + 1);
          if (broken) return;
        }
        return;
      }
      case od::json_type::number: {
        double d;
        if (v.get_double().get(d) && !isJsonNumberToken(trimmed(v.raw_json_token()))) fail();
        return;
      }
      case od::json_type::string:
        (void)string(v, nullptr);
        return;
      case od::json_type::boolean: {
        bool b;
        if (v.get_bool().get(b)) fail();
        return;
      }
      case od::json_type::null:
        if (!isNull(v)) fail();
        return;
    }
    fail();
  }

  // ---- Reading members ----

  // A string member; null leaves `out` alone.
  Error text(od::value v, std::string& out, const at& where, size_t depth) {
    od::json_type t;
    if (v.type().get(t)) return fail(), Error{};
    if (t == od::json_type::string) {
      string(v, &out);
      return {};
    }
    if (t == od::json_type::null && isNull(v)) return {};
    return mismatch(v, t, where, "a string", depth);
  }

  // An integer member; null leaves `out` alone.
  Error integer(od::value v, int64_t& out, const at& where, size_t depth) {
    od::json_type t;
    if (v.type().get(t)) return fail(), Error{};
    if (t == od::json_type::number) {
      int64_t n;
      if (!v.get_int64().get(n)) {
        out = n;
        return {};
      }
      std::string found = numberKind(v);
      if (broken) return {};
      return typeError(where, "an integer", found);
    }
    if (t == od::json_type::null && isNull(v)) return {};
    return mismatch(v, t, where, "an integer", depth);
  }

  // Calls `member(key, value)` for each member of an object, which reads the ones it knows and
  // gives their slot (below 32), or kUnknown; null is left alone. The error is that of the member
  // whose key comes first, as in a document ordered by its keys.
  template <class F>
  Error object(od::value v, const at& where, size_t depth, F member) {
    od::json_type t;
    if (v.type().get(t)) return fail(), Error{};
    if (t == od::json_type::null && isNull(v)) return {};
    if (t != od::json_type::object) return mismatch(v, t, where, "an object", depth);
    od::object o;
    if (!enter(depth) || v.get_object().get(o)) return fail(), Error{};
    uint32_t seen = 0;
    Error first;
    std::string_view firstKey;
    for (auto f : o) {
      od::field fl;
      if (std::move(f).get(fl)) return fail(), Error{};
      std::string_view key;
      if (!fieldKey(fl, key)) return {};
      Error err;
      int slot = member(key, fl.value(), err);
      if (broken) return {};
      if (slot == kUnknown) continue;
      if (seen & (uint32_t{1} << slot)) reorder = true;
      seen |= uint32_t{1} << slot;
      if (err && (!first || key < firstKey)) {
        first = std::move(err);
        firstKey = key;
      }
    }
    return first;
  }

  // Fills `out` from an array with `element(value, item, where)`; null gives an empty list. The
  // first element that fails gives the error.
  template <class T, class F>
  Error list(od::value v, std::vector<T>& out, const at& where, size_t depth, F element) {
    out.clear();
    od::json_type t;
    if (v.type().get(t)) return fail(), Error{};
    if (t == od::json_type::null && isNull(v)) return {};
    if (t != od::json_type::array) return mismatch(v, t, where, "an array", depth);
    od::array a;
    if (!enter(depth) || v.get_array().get(a)) return fail(), Error{};
    Error first;
    size_t i = 0;
    for (auto e : a) {
      od::value x;
      if (e.get(x)) return fail(), Error{};
      T& item = out.emplace_back();
      Error err = element(x, item, where.element(i++), depth + 1);
      if (broken) return {};
      if (err && !first) first = std::move(err);
    }
    return first;
  }

  // As list, but an element that does not decode is passed over, with a service log line; the
  // others are kept in their order.
  template <class T, class F>
  Error tolerantList(od::value v, std::vector<T>& out, const at& where, size_t depth, F element) {
    out.clear();
    od::json_type t;
    if (v.type().get(t)) return fail(), Error{};
    if (t == od::json_type::null && isNull(v)) return {};
    if (t != od::json_type::array) return mismatch(v, t, where, "an array", depth);
    od::array a;
    if (!enter(depth) || v.get_array().get(a)) return fail(), Error{};
    size_t i = 0;
    for (auto e : a) {
      od::value x;
      if (e.get(x)) return fail(), Error{};
      T item{};
      Error err = element(x, item, where.element(i++), depth + 1);
      if (broken) return {};
      if (err) {
        if (log) log->push_back("[slskd] transfers answer: entry passed over: " + err.text());
        continue;
      }
      out.push_back(std::move(item));
    }
    return {};
  }

  // ---- The records ----

  Error search(od::value v, slskdSearch& s, const at& where, size_t depth) {
    return object(v, where, depth, [&](std::string_view key, od::value val, Error& err) {
      if (equalFold(key, "id")) return err = text(val, s.ID, where.field("id"), depth + 1), 0;
      if (equalFold(key, "state"))
        return err = text(val, s.State, where.field("state"), depth + 1), 1;
      return skip(val, depth + 1), kUnknown;
    });
  }

  Error attr(od::value v, slskdAttr& a, const at& where, size_t depth) {
    return object(v, where, depth, [&](std::string_view key, od::value val, Error& err) {
      if (equalFold(key, "type"))
        return err = integer(val, a.Type, where.field("type"), depth + 1), 0;
      if (equalFold(key, "value"))
        return err = integer(val, a.Value, where.field("value"), depth + 1), 1;
      return skip(val, depth + 1), kUnknown;
    });
  }

  Error file(od::value v, slskdFile& f, const at& where, size_t depth) {
    return object(v, where, depth, [&](std::string_view key, od::value val, Error& err) {
      size_t d = depth + 1;
      if (equalFold(key, "filename")) return err = text(val, f.Filename, where.field("filename"), d), 0;
      if (equalFold(key, "size")) return err = integer(val, f.Size, where.field("size"), d), 1;
      if (equalFold(key, "extension"))
        return err = text(val, f.Extension, where.field("extension"), d), 2;
      if (equalFold(key, "attributes")) {
        err = list(val, f.Attributes, where.field("attributes"), d,
                   [&](od::value e, slskdAttr& a, const at& w, size_t ed) { return attr(e, a, w, ed); });
        return 3;
      }
      if (equalFold(key, "bitrate")) return err = integer(val, f.BitRate, where.field("bitRate"), d), 4;
      if (equalFold(key, "samplerate"))
        return err = integer(val, f.SampleRate, where.field("sampleRate"), d), 5;
      if (equalFold(key, "bitdepth"))
        return err = integer(val, f.BitDepth, where.field("bitDepth"), d), 6;
      return skip(val, d), kUnknown;
    });
  }

  Error response(od::value v, slskdPeerResponse& r, const at& where, size_t depth) {
    return object(v, where, depth, [&](std::string_view key, od::value val, Error& err) {
      size_t d = depth + 1;
      if (equalFold(key, "username"))
        return err = text(val, r.Username, where.field("username"), d), 0;
      if (equalFold(key, "files")) {
        err = list(val, r.Files, where.field("files"), d,
                   [&](od::value e, slskdFile& f, const at& w, size_t ed) { return file(e, f, w, ed); });
        return 1;
      }
      return skip(val, d), kUnknown;
    });
  }

  Error transferFile(od::value v, slskdTransferFile& f, const at& where, size_t depth) {
    return object(v, where, depth, [&](std::string_view key, od::value val, Error& err) {
      size_t d = depth + 1;
      if (equalFold(key, "filename")) return err = text(val, f.Filename, where.field("filename"), d), 0;
      if (equalFold(key, "localfilename"))
        return err = text(val, f.LocalFilename, where.field("localFilename"), d), 1;
      if (equalFold(key, "state")) return err = text(val, f.State, where.field("state"), d), 2;
      if (equalFold(key, "size")) return err = integer(val, f.Size, where.field("size"), d), 3;
      if (equalFold(key, "id")) return err = text(val, f.ID, where.field("id"), d), 4;
      return skip(val, d), kUnknown;
    });
  }

  // A directory of an unexpected shape, or a file of one, is passed over: one odd entry among
  // a peer's downloads must not hide the state of all the others.
  Error transferDir(od::value v, slskdTransferDir& dir, const at& where, size_t depth) {
    return object(v, where, depth, [&](std::string_view key, od::value val, Error& err) {
      size_t d = depth + 1;
      if (equalFold(key, "directory"))
        return err = text(val, dir.Directory, where.field("directory"), d), 0;
      if (equalFold(key, "files")) {
        err = tolerantList(val, dir.Files, where.field("files"), d,
                           [&](od::value e, slskdTransferFile& f, const at& w, size_t ed) {
                             return transferFile(e, f, w, ed);
                           });
        return 1;
      }
      return skip(val, d), kUnknown;
    });
  }

  Error userTransfers(od::value v, slskdUserTransfers& u, const at& where, size_t depth) {
    return object(v, where, depth, [&](std::string_view key, od::value val, Error& err) {
      if (equalFold(key, "directories")) {
        err = tolerantList(val, u.Directories, where.field("directories"), depth + 1,
                           [&](od::value e, slskdTransferDir& d, const at& w, size_t ed) {
                             return transferDir(e, d, w, ed);
                           });
        return 0;
      }
      return skip(val, depth + 1), kUnknown;
    });
  }

 private:
  void fail() { broken = true; }

  // Whether an array or object opened inside `depth` others stays within the bound.
  bool enter(size_t depth) { return depth + 1 <= kMaxJsonDepth; }

  bool isNull(od::value& v) {
    bool null = false;
    return !v.is_null().get(null) && null;
  }

  // The key of a member; false (and broken) when it is not a string the shared reader reads. A key
  // is used as it stands in the text (the reader has checked where it ends); one with an escape is
  // read as the shared reader reads it.
  bool fieldKey(od::field& f, std::string_view& key) {
    const char* raw = reinterpret_cast<const char*>(f.key().raw());
    size_t n = 0;
    bool escaped = false;
    while (raw[n] != '"') {
      if (raw[n] == '\\') {
        escaped = true;
        n++;
      }
      n++;
    }
    if (!escaped) {
      key = std::string_view(raw, n);
      return true;
    }
    auto mended = parseJson("\"" + std::string(raw, n) + "\"");
    if (!mended || !mended->is_string()) return fail(), false;
    key = mendedKeys_.emplace_back(mended->get_ref<const std::string&>());
    return true;
  }

  // Reads a string into `out` (when given).
  bool string(od::value& v, std::string* out) {
    std::string_view raw = trimmed(v.raw_json_token());
    std::string_view s;
    if (!v.get_string().get(s)) {
      if (out) out->assign(s.data(), s.size());
      return true;
    }
    // A lone surrogate escape: the text as the shared reader mends it.
    auto mended = parseJson(raw);
    if (!mended || !mended->is_string()) return fail(), false;
    if (out) *out = mended->get_ref<const std::string&>();
    return true;
  }

  // A number as an error message names it: as the shared reader writes it back ("1.5", "7"), or
  // its own text for one beyond range ("1e999 (out of range)").
  std::string numberKind(od::value& v) {
    std::string_view raw = trimmed(v.raw_json_token());
    int64_t i;
    uint64_t u;
    double d;
    if (!v.get_int64().get(i)) return json(i).dump();
    if (!v.get_uint64().get(u)) return json(u).dump() + " (out of range)";
    if (!v.get_double().get(d)) return json(d).dump();
    if (!isJsonNumberToken(raw)) return fail(), "";
    return std::string(raw) + " (out of range)";
  }

  // The error of a value of another kind than `expected`; the value is still walked.
  Error mismatch(od::value& v, od::json_type t, const at& where, std::string_view expected,
                 size_t depth) {
    std::string found;
    switch (t) {
      case od::json_type::string:
        found = "a string";
        break;
      case od::json_type::boolean:
        found = "a boolean";
        break;
      case od::json_type::object:
        found = "an object";
        break;
      case od::json_type::array:
        found = "an array";
        break;
      case od::json_type::null:
        found = "null";
        break;
      case od::json_type::number:
        found = numberKind(v);
        break;
    }
    if (t != od::json_type::number) skip(v, depth);
    if (broken) return {};
    return typeError(where, expected, found);
  }

  static Error typeError(const at& where, std::string_view expected, std::string_view found) {
    std::string path = where.text();
    return Error::make(path + (path.empty() ? "" : ": ") + "expected " + std::string(expected) +
                       ", found " + std::string(found));
  }

  std::deque<std::string> mendedKeys_;
};

// The parser and the padded copy of the text it reads, kept for each thread.
struct readerRoom {
  od::parser parser;
  std::string buffer;

  // Nesting beyond the shared reader's bound is refused by that reader's own check; the wrapping
  // array adds one level.
  readerRoom() { reset(); }

  // Room for a text far above the usual is handed back once it is read.
  void trim() {
    if (buffer.capacity() <= kKept) return;
    buffer = std::string();
    parser = od::parser();
    reset();
  }

  static constexpr size_t kKept = size_t{4} << 20;

  void reset() {
    if (parser.allocate(4096, kMaxJsonDepth + 2)) buffer.clear();  // allocated again when read
  }

  // `text` as an array of its one value: every value is then read the same way.
  simdjson::padded_string_view wrap(std::string_view text) {
    buffer.clear();
    buffer.reserve(text.size() + 2 + simdjson::SIMDJSON_PADDING);
    buffer += '[';
    buffer.append(text);
    buffer += ']';
    return simdjson::padded_string_view(buffer.data(), buffer.size(), buffer.capacity());
  }
};

readerRoom& room() {
  thread_local readerRoom r;
  return r;
}

// Reads `text`, one JSON value, with `read(reader, value, depth)`; false when it is not JSON the
// shared reader reads. `depth`: the arrays and objects around it.
template <class F>
bool readOneIn(readerRoom& r, reader& rd, std::string_view text, size_t depth, F read) {
  od::document doc;
  if (r.parser.iterate(r.wrap(text)).get(doc)) return false;
  od::array a;
  if (doc.get_array().get(a)) return false;
  size_t n = 0;
  for (auto e : a) {
    od::value v;
    if (e.get(v) || n++ > 0) return false;
    read(rd, v, depth);
    if (rd.broken) return false;
  }
  const char* rest = nullptr;
  return n == 1 && doc.current_location().get(rest) != simdjson::SUCCESS;  // nothing after it
}

template <class F>
bool readOne(reader& rd, std::string_view text, size_t depth, F read) {
  readerRoom& r = room();
  bool ok = readOneIn(r, rd, text, depth, read);
  r.trim();
  return ok;
}

// The place of the first '"' in p[from, n), or n. Keys and names are short: sixteen bytes are
// looked at at once rather than calling out for each.
size_t nextQuote(const char* p, size_t from, size_t n) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  while (from + 16 <= n) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, quote));
    if (mask) return from + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    from += 16;
  }
#endif
  const void* q = std::memchr(p + from, '"', n - from);
  return q ? static_cast<size_t>(static_cast<const char*>(q) - p) : n;
}

// The elements of the array that is all of `text` (save white space), found without building
// anything; false when the text is no such array or nests deeper than the reader's bound.
template <class F>
bool forEachElement(std::string_view text, F element) {
  size_t i = 0, n = text.size();
  while (i < n && isSpace(text[i])) i++;
  if (i == n || text[i] != '[') return false;
  size_t depth = 1, from = ++i;
  bool any = false;
  const char* p = text.data();
  while (i < n) {
    char c = p[i];
    if (c == '"') {
      // To the closing quote: one not escaped by an odd run of backslashes.
      size_t j = nextQuote(p, i + 1, n);
      for (;;) {
        if (j == n) return false;
        size_t back = 0;
        while (p[j - 1 - back] == '\\') back++;
        if (back % 2 == 0) break;
        j = nextQuote(p, j + 1, n);
      }
      i = j + 1;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) {
        if (c != ']') return false;
        std::string_view last = text.substr(from, i - from);
        bool blank = last.find_first_not_of(" \t\r\n") == std::string_view::npos;
        if (blank ? any : !element(last)) return false;
        for (i++; i < n; i++) {
          if (!isSpace(p[i])) return false;
        }
        return true;
      }
    } else if (c == ',' && depth == 1) {
      if (!element(text.substr(from, i - from))) return false;
      any = true;
      from = i + 1;
    }
    i++;
  }
  return false;
}

// The outcome of one reading: the records, or their error, or that the text must be read by the
// shared reader (it is not JSON that reads cleanly here) or read again in the order of its keys.
template <class T>
struct reading {
  T out{};
  Error err;
  bool broken = false;
  bool reorder = false;
  std::vector<std::string> log;
};

template <class T, class F>
Result<T> decodeWith(std::string_view body, bool keepsLog, F read) {
  // What the shared reader refuses before reading, and text that is not UTF-8 (mended as it
  // mends it), go to that reader first.
  bool plain = body.find('\0') == std::string_view::npos && !startsWith(body, "\xEF\xBB\xBF");
  std::string mended;
  std::string_view text = body;
  if (plain && !simdjson::validate_utf8(body.data(), body.size())) {
    mended = validUtf8(body);
    text = mended;
  }
  for (int pass = 0; plain && pass < 2; pass++) {
    reading<T> r = read(text, keepsLog);
    if (r.broken) break;
    if (r.reorder && pass == 0) {
      // A member named twice: read the document as the shared reader orders it, keys sorted and
      // each named once.
      auto doc = parseJson(text);
      if (!doc) return doc.error();
      mended = writeJson(ojson(*doc));
      text = mended;
      continue;
    }
    for (const auto& line : r.log) logWrite(line);
    if (r.err) return r.err;
    return std::move(r.out);
  }
  auto doc = parseJson(body);
  if (!doc) return doc.error();
  return Error::make("JSON not read: the text reads as JSON to one reader and not to the other");
}

template <class T, class F>
reading<T> readWhole(std::string_view text, bool keepsLog, F read) {
  reading<T> r;
  reader rd;
  if (keepsLog) rd.log = &r.log;
  bool ok = readOne(rd, text, 0, [&](reader& x, od::value v, size_t depth) {
    r.err = read(x, v, r.out, depth);
  });
  r.broken = !ok;
  r.reorder = rd.reorder;
  return r;
}

}  // namespace

Result<slskdSearch> decodeSlskdSearch(std::string_view body) {
  return decodeWith<slskdSearch>(body, false, [](std::string_view text, bool keepsLog) {
    return readWhole<slskdSearch>(text, keepsLog,
                                  [](reader& rd, od::value v, slskdSearch& s, size_t depth) {
                                    return rd.search(v, s, at{}, depth);
                                  });
  });
}

Result<std::vector<slskdPeerResponse>> decodeSlskdResponses(std::string_view body) {
  using responses = std::vector<slskdPeerResponse>;
  return decodeWith<responses>(body, false, [](std::string_view text, bool) {
    reading<responses> r;
    reader rd;
    at top;
    bool array = forEachElement(text, [&](std::string_view element) {
      size_t i = r.out.size();
      slskdPeerResponse& one = r.out.emplace_back();
      return readOne(rd, element, 1, [&](reader& x, od::value v, size_t depth) {
        Error err = x.response(v, one, top.element(i), depth);
        if (err && !r.err) r.err = std::move(err);
      });
    });
    r.reorder = rd.reorder;
    if (!array) {
      // Not an array, or not JSON at all: read whole for the error it gives.
      r = readWhole<responses>(text, false, [](reader& x, od::value v, responses& out, size_t depth) {
        return x.list(v, out, at{}, depth, [&](od::value e, slskdPeerResponse& one, const at& w,
                                               size_t ed) { return x.response(e, one, w, ed); });
      });
    }
    return r;
  });
}

Result<slskdUserTransfers> decodeSlskdUserTransfers(std::string_view body) {
  return decodeWith<slskdUserTransfers>(body, true, [](std::string_view text, bool keepsLog) {
    return readWhole<slskdUserTransfers>(
        text, keepsLog, [](reader& rd, od::value v, slskdUserTransfers& u, size_t depth) {
          return rd.userTransfers(v, u, at{}, depth);
        });
  });
}

}  // namespace tw
