// Decoding of the daemon's answers into the wire records. Keys are matched without regard to
// letter case and unknown ones skipped; a value of the wrong kind is reported the way a JSON
// decoder reports it, naming the record and the path of keys that led there.
#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "slskd/slskd.h"

namespace tw {
namespace {

using nlohmann::json;

// Where a value sits: the record holding it and the keys from the document's top down to it.
// A value outside any record has no record name.
struct at {
  std::string_view record;
  std::string path;

  at field(std::string_view holder, std::string_view key) const {
    return {holder, path.empty() ? std::string(key) : path + "." + std::string(key)};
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

std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Reads values into records, keeping the first kind mismatch and going on, so that one bad value
// fails the answer however deep it lies.
class decoder {
 public:
  Error err;

  void mismatch(std::string_view value, const at& where, std::string_view type) {
    if (err) return;
    if (where.record.empty()) {
      err = Error::make(
          fmt::format("json: cannot unmarshal {} into Go value of type {}", value, type));
    } else {
      err =
          Error::make(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                  value, where.record, where.path, type));
    }
  }

  void text(const json& v, std::string& out, const at& where) {
    if (v.is_string()) {
      out = v.get_ref<const std::string&>();
    } else if (!v.is_null()) {
      mismatch(kindOf(v), where, "string");
    }
  }

  void int64(const json& v, int64_t& out, const at& where) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
    } else if (v.is_number_unsigned() &&
               v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get<uint64_t>());
    } else if (std::string number = jsonNumberText(v); !number.empty()) {
      mismatch("number " + number, where, "int64");  // 1.5, or beyond range (1e999)
    } else if (!v.is_null()) {
      mismatch(kindOf(v), where, "int64");
    }
  }

  // Calls `onKey(key, value)` for each member of an object; null is left alone.
  template <class F>
  void object(const json& v, const at& where, std::string_view type, F onKey) {
    if (v.is_null()) return;
    if (!v.is_object()) return mismatch(kindOf(v), where, type);
    for (auto it = v.begin(); it != v.end(); ++it) onKey(it.key(), it.value());
  }

  // Fills `out` from an array with `element(value, item)`; null gives an empty list.
  template <class T, class F>
  void list(const json& v, std::vector<T>& out, const at& where, std::string_view type, F element) {
    out.clear();
    if (v.is_null()) return;
    if (!v.is_array()) return mismatch(kindOf(v), where, fmt::format("[]{}", type));
    out.resize(v.size());
    for (size_t i = 0; i < v.size(); i++) element(v[i], out[i]);
  }

  void search(const json& v, slskdSearch& s, const at& where) {
    object(v, where, "slskdSearch", [&](const std::string& key, const json& val) {
      if (equalFold(key, "id"))
        text(val, s.ID, where.field("slskdSearch", "id"));
      else if (equalFold(key, "state"))
        text(val, s.State, where.field("slskdSearch", "state"));
    });
  }

  void attr(const json& v, slskdAttr& a, const at& where) {
    object(v, where, "slskdAttr", [&](const std::string& key, const json& val) {
      if (equalFold(key, "type"))
        int64(val, a.Type, where.field("slskdAttr", "type"));
      else if (equalFold(key, "value"))
        int64(val, a.Value, where.field("slskdAttr", "value"));
    });
  }

  void file(const json& v, slskdFile& f, const at& where) {
    constexpr std::string_view rec = "slskdFile";
    object(v, where, rec, [&](const std::string& key, const json& val) {
      if (equalFold(key, "filename")) {
        text(val, f.Filename, where.field(rec, "filename"));
      } else if (equalFold(key, "size")) {
        int64(val, f.Size, where.field(rec, "size"));
      } else if (equalFold(key, "extension")) {
        text(val, f.Extension, where.field(rec, "extension"));
      } else if (equalFold(key, "attributes")) {
        at inner = where.field(rec, "attributes");
        list(val, f.Attributes, inner, "slskdAttr",
             [&](const json& e, slskdAttr& a) { attr(e, a, inner); });
      } else if (equalFold(key, "bitrate")) {
        int64(val, f.BitRate, where.field(rec, "bitRate"));
      } else if (equalFold(key, "samplerate")) {
        int64(val, f.SampleRate, where.field(rec, "sampleRate"));
      } else if (equalFold(key, "bitdepth")) {
        int64(val, f.BitDepth, where.field(rec, "bitDepth"));
      }
    });
  }

  void response(const json& v, slskdPeerResponse& r, const at& where) {
    constexpr std::string_view rec = "slskdPeerResponse";
    object(v, where, rec, [&](const std::string& key, const json& val) {
      if (equalFold(key, "username")) {
        text(val, r.Username, where.field(rec, "username"));
      } else if (equalFold(key, "files")) {
        at inner = where.field(rec, "files");
        list(val, r.Files, inner, "slskdFile",
             [&](const json& e, slskdFile& f) { file(e, f, inner); });
      }
    });
  }

  void transferFile(const json& v, slskdTransferFile& f, const at& where) {
    constexpr std::string_view rec = "slskdTransferFile";
    object(v, where, rec, [&](const std::string& key, const json& val) {
      if (equalFold(key, "filename"))
        text(val, f.Filename, where.field(rec, "filename"));
      else if (equalFold(key, "localfilename"))
        text(val, f.LocalFilename, where.field(rec, "localFilename"));
      else if (equalFold(key, "state"))
        text(val, f.State, where.field(rec, "state"));
      else if (equalFold(key, "size"))
        int64(val, f.Size, where.field(rec, "size"));
    });
  }

  void transferDir(const json& v, slskdTransferDir& d, const at& where) {
    constexpr std::string_view rec = "slskdTransferDir";
    object(v, where, rec, [&](const std::string& key, const json& val) {
      if (equalFold(key, "directory")) {
        text(val, d.Directory, where.field(rec, "directory"));
      } else if (equalFold(key, "files")) {
        at inner = where.field(rec, "files");
        list(val, d.Files, inner, "slskdTransferFile",
             [&](const json& e, slskdTransferFile& f) { transferFile(e, f, inner); });
      }
    });
  }

  void userTransfers(const json& v, slskdUserTransfers& u, const at& where) {
    constexpr std::string_view rec = "slskdUserTransfers";
    object(v, where, rec, [&](const std::string& key, const json& val) {
      if (equalFold(key, "directories")) {
        at inner = where.field(rec, "directories");
        list(val, u.Directories, inner, "slskdTransferDir",
             [&](const json& e, slskdTransferDir& d) { transferDir(e, d, inner); });
      }
    });
  }
};

template <class T, class F>
Result<T> decodeWith(std::string_view body, F read) {
  auto doc = parseJson(body);
  if (!doc) return doc.error();
  decoder d;
  T out{};
  read(d, *doc, out);
  if (d.err) return d.err;
  return out;
}

}  // namespace

Result<slskdSearch> decodeSlskdSearch(std::string_view body) {
  return decodeWith<slskdSearch>(
      body, [](decoder& d, const json& v, slskdSearch& s) { d.search(v, s, at{}); });
}

Result<std::vector<slskdPeerResponse>> decodeSlskdResponses(std::string_view body) {
  return decodeWith<std::vector<slskdPeerResponse>>(
      body, [](decoder& d, const json& v, std::vector<slskdPeerResponse>& out) {
        d.list(v, out, at{}, "slskdPeerResponse",
               [&](const json& e, slskdPeerResponse& r) { d.response(e, r, at{}); });
      });
}

Result<slskdUserTransfers> decodeSlskdUserTransfers(std::string_view body) {
  return decodeWith<slskdUserTransfers>(
      body, [](decoder& d, const json& v, slskdUserTransfers& u) { d.userTransfers(v, u, at{}); });
}

}  // namespace tw
