// The decoders of the daemon's answers as they read a document built by the shared JSON reader
// first: slow, but plain. The benchmark measures the service's decoders against them and the fuzz
// target checks that both give the same records and the same errors. Nothing in the service
// includes this file.
#pragma once

#include <cstdint>
#include <string>

#include "base/console.h"
#include "slskd/slskd.h"

namespace tw {
namespace reference {


using nlohmann::json;

// Where a value sits in the answer, as a path of keys and indexes: "directories[1].files[0]".
struct at {
  std::string path;

  at field(std::string_view key) const {
    return {path.empty() ? std::string(key) : path + "." + std::string(key)};
  }
  at index(size_t i) const { return {path + "[" + std::to_string(i) + "]"}; }
};

inline bool equalFold(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

// Reads values into records, keeping the first mismatch and going on, so that one bad value
// fails the record however deep it lies.
class decoder {
 public:
  Error err;

  void mismatch(const json& v, const at& where, std::string_view expected) {
    if (!err) err = jsonTypeError(where.path, expected, v);
  }

  void text(const json& v, std::string& out, const at& where) {
    if (v.is_string()) {
      out = v.get_ref<const std::string&>();
    } else if (!v.is_null()) {
      mismatch(v, where, "a string");
    }
  }

  void int64(const json& v, int64_t& out, const at& where) {
    if (v.is_null()) return;
    auto n = readJsonInteger(v, where.path);
    if (n) {
      out = *n;
    } else if (!err) {
      err = n.error();
    }
  }

  // Calls `onKey(key, value)` for each member of an object; null is left alone.
  template <class F>
  void object(const json& v, const at& where, F onKey) {
    if (v.is_null()) return;
    if (!v.is_object()) return mismatch(v, where, "an object");
    for (auto it = v.begin(); it != v.end(); ++it) onKey(it.key(), it.value());
  }

  // Fills `out` from an array with `element(value, item, where)`; null gives an empty list.
  template <class T, class F>
  void list(const json& v, std::vector<T>& out, const at& where, F element) {
    out.clear();
    if (v.is_null()) return;
    if (!v.is_array()) return mismatch(v, where, "an array");
    out.resize(v.size());
    for (size_t i = 0; i < v.size(); i++) element(v[i], out[i], where.index(i));
  }

  // As list, but an element that does not decode is passed over, with a service log line; the
  // others are kept in their order.
  template <class T, class F>
  void tolerantList(const json& v, std::vector<T>& out, const at& where, F element) {
    out.clear();
    if (v.is_null()) return;
    if (!v.is_array()) return mismatch(v, where, "an array");
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); i++) {
      decoder one;
      T item{};
      element(one, v[i], item, where.index(i));
      if (one.err) {
        logWrite("[slskd] transfers answer: entry passed over: " + one.err.text());
        continue;
      }
      out.push_back(std::move(item));
    }
  }

  void search(const json& v, slskdSearch& s, const at& where) {
    object(v, where, [&](const std::string& key, const json& val) {
      if (equalFold(key, "id"))
        text(val, s.ID, where.field("id"));
      else if (equalFold(key, "state"))
        text(val, s.State, where.field("state"));
    });
  }

  void attr(const json& v, slskdAttr& a, const at& where) {
    object(v, where, [&](const std::string& key, const json& val) {
      if (equalFold(key, "type"))
        int64(val, a.Type, where.field("type"));
      else if (equalFold(key, "value"))
        int64(val, a.Value, where.field("value"));
    });
  }

  void file(const json& v, slskdFile& f, const at& where) {
    object(v, where, [&](const std::string& key, const json& val) {
      if (equalFold(key, "filename")) {
        text(val, f.Filename, where.field("filename"));
      } else if (equalFold(key, "size")) {
        int64(val, f.Size, where.field("size"));
      } else if (equalFold(key, "extension")) {
        text(val, f.Extension, where.field("extension"));
      } else if (equalFold(key, "attributes")) {
        list(val, f.Attributes, where.field("attributes"),
             [&](const json& e, slskdAttr& a, const at& w) { attr(e, a, w); });
      } else if (equalFold(key, "bitrate")) {
        int64(val, f.BitRate, where.field("bitRate"));
      } else if (equalFold(key, "samplerate")) {
        int64(val, f.SampleRate, where.field("sampleRate"));
      } else if (equalFold(key, "bitdepth")) {
        int64(val, f.BitDepth, where.field("bitDepth"));
      }
    });
  }

  void response(const json& v, slskdPeerResponse& r, const at& where) {
    object(v, where, [&](const std::string& key, const json& val) {
      if (equalFold(key, "username")) {
        text(val, r.Username, where.field("username"));
      } else if (equalFold(key, "files")) {
        list(val, r.Files, where.field("files"),
             [&](const json& e, slskdFile& f, const at& w) { file(e, f, w); });
      }
    });
  }

  void transferFile(const json& v, slskdTransferFile& f, const at& where) {
    object(v, where, [&](const std::string& key, const json& val) {
      if (equalFold(key, "filename"))
        text(val, f.Filename, where.field("filename"));
      else if (equalFold(key, "localfilename"))
        text(val, f.LocalFilename, where.field("localFilename"));
      else if (equalFold(key, "state"))
        text(val, f.State, where.field("state"));
      else if (equalFold(key, "size"))
        int64(val, f.Size, where.field("size"));
      else if (equalFold(key, "id"))
        text(val, f.ID, where.field("id"));
    });
  }

  // A directory of an unexpected shape, or a file of one, is passed over: one odd entry among
  // a peer's downloads must not hide the state of all the others.
  void transferDir(const json& v, slskdTransferDir& d, const at& where) {
    object(v, where, [&](const std::string& key, const json& val) {
      if (equalFold(key, "directory")) {
        text(val, d.Directory, where.field("directory"));
      } else if (equalFold(key, "files")) {
        tolerantList(val, d.Files, where.field("files"),
                     [](decoder& one, const json& e, slskdTransferFile& f, const at& w) {
                       one.transferFile(e, f, w);
                     });
      }
    });
  }

  void userTransfers(const json& v, slskdUserTransfers& u, const at& where) {
    object(v, where, [&](const std::string& key, const json& val) {
      if (equalFold(key, "directories")) {
        tolerantList(val, u.Directories, where.field("directories"),
                     [](decoder& one, const json& e, slskdTransferDir& d, const at& w) {
                       one.transferDir(e, d, w);
                     });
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

inline Result<slskdSearch> referenceDecodeSlskdSearch(std::string_view body) {
  return decodeWith<slskdSearch>(
      body, [](decoder& d, const json& v, slskdSearch& s) { d.search(v, s, at{}); });
}

inline Result<std::vector<slskdPeerResponse>> referenceDecodeSlskdResponses(std::string_view body) {
  return decodeWith<std::vector<slskdPeerResponse>>(
      body, [](decoder& d, const json& v, std::vector<slskdPeerResponse>& out) {
        d.list(v, out, at{},
               [&](const json& e, slskdPeerResponse& r, const at& w) { d.response(e, r, w); });
      });
}

inline Result<slskdUserTransfers> referenceDecodeSlskdUserTransfers(std::string_view body) {
  return decodeWith<slskdUserTransfers>(
      body, [](decoder& d, const json& v, slskdUserTransfers& u) { d.userTransfers(v, u, at{}); });
}

}  // namespace reference
}  // namespace tw
