// Where the daemon stores a downloaded file: the remote name's last folder and file name, each
// made a local name the way the daemon makes it.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "slskd/slskd.h"

namespace tw {
namespace {

bool invalidInName(unsigned char c) { return c < 0x20 || c == 0x7f || c == '/'; }

// The name split at its extension as the daemon's platform splits it: the extension runs from
// the last "." on, and a "." at the very end is no extension.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, ""};
  if (dot + 1 == name.size()) return {name.substr(0, dot), ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

Result<std::string> slskdLocalName(std::string_view segment) {
  std::string out(segment);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return invalidInName(static_cast<unsigned char>(c)); },
      '_');
  if (out.empty() || out == "." || out == "..")
    return Error::make(fmt::format("remote name {} cannot be a local name", quoteQ(segment)));
  return out;
}

Result<slskdLocalPath> slskdLocalPathOf(std::string_view remoteFilename) {
  const char sep = remoteFilename.find('\\') != std::string_view::npos ? '\\' : '/';
  size_t last = remoteFilename.rfind(sep);
  if (last == std::string_view::npos)
    return Error::make(fmt::format("remote file {} has no folder", quoteQ(remoteFilename)));
  std::string_view dir = remoteFilename.substr(0, last);
  size_t before = dir.rfind(sep);
  std::string_view folder = before == std::string_view::npos ? dir : dir.substr(before + 1);
  auto localFolder = slskdLocalName(folder);
  if (!localFolder) return localFolder.error();
  auto localName = slskdLocalName(remoteFilename.substr(last + 1));
  if (!localName) return localName.error();
  return slskdLocalPath{std::move(*localFolder), std::move(*localName)};
}

std::string slskdTakenNameTicks(std::string_view candidate, std::string_view name) {
  auto [stem, ext] = splitExtension(name);
  if (candidate.size() < stem.size() + ext.size() + 2) return "";
  if (!startsWith(candidate, stem) || !endsWith(candidate, ext)) return "";
  std::string_view middle =
      candidate.substr(stem.size(), candidate.size() - stem.size() - ext.size());
  if (middle[0] != '_') return "";
  middle.remove_prefix(1);
  if (!std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "";
  return std::string(middle);
}

}  // namespace tw
