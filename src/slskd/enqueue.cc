// Decoding of the daemon's answer to a download request. Daemons from 0.24 answer
// {"enqueued": [transfer...], "failed": [...]}, where a refused file is its remote name (0.24.5)
// or, on the releases before, a pair of name and reason, which some serialise as an empty
// object. Older daemons answer with an empty body, which lists nothing.
#include <fmt/format.h>

#include "slskd/slskd.h"

namespace tw {
namespace {

using nlohmann::json;

bool sameKey(std::string_view key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The string member of `obj` under any of `names` (letter case aside); empty when there is none.
std::string member(const json& obj, std::initializer_list<std::string_view> names) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (std::string_view name : names) {
      if (sameKey(it.key(), name) && it.value().is_string()) return it.value().get<std::string>();
    }
  }
  return "";
}

const json* find(const json& obj, std::string_view lower) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (sameKey(it.key(), lower)) return &it.value();
  }
  return nullptr;
}

}  // namespace

Result<slskdEnqueueAnswer> decodeSlskdEnqueueAnswer(std::string_view body) {
  slskdEnqueueAnswer out;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  auto doc = parseJson(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) return out;
  const json* enqueued = find(*doc, "enqueued");
  if (!enqueued) return out;
  out.Listed = true;
  if (enqueued->is_array()) {
    for (size_t i = 0; i < enqueued->size(); i++) {
      const json& e = (*enqueued)[i];
      if (e.is_string()) {
        out.Enqueued.push_back(e.get<std::string>());
      } else if (e.is_object()) {
        out.Enqueued.push_back(member(e, {"filename"}));
      } else {
        return jsonTypeError(fmt::format("enqueued[{}]", i), "a file name or a transfer", e);
      }
    }
  } else if (!enqueued->is_null()) {
    return jsonTypeError("enqueued", "an array", *enqueued);
  }
  const json* failed = find(*doc, "failed");
  if (!failed || failed->is_null()) return out;
  if (!failed->is_array()) return jsonTypeError("failed", "an array", *failed);
  for (const auto& f : *failed) {
    std::pair<std::string, std::string> one;
    if (f.is_string()) {
      one.first = f.get<std::string>();
    } else if (f.is_object()) {
      one = {member(f, {"filename", "item1"}), member(f, {"message", "item2", "reason"})};
    } else if (f.is_array()) {
      if (f.size() > 0 && f[0].is_string()) one.first = f[0].get<std::string>();
      if (f.size() > 1 && f[1].is_string()) one.second = f[1].get<std::string>();
    }
    out.Failed.push_back(std::move(one));
  }
  return out;
}

}  // namespace tw
