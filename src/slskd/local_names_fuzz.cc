// libFuzzer entry for the remote-name mapping: whatever a peer calls its folder and file, the
// local place is two plain names right below the download folder, never a name that holds NUL,
// a control character or "/", and never "." or "..".

#include <cstdlib>

#include "base/fs.h"
#include "slskd/slskd.h"

namespace {

void checkName(const std::string& n) {
  if (n.empty() || n == "." || n == "..") std::abort();
  for (unsigned char c : n) {
    if (c < 0x20 || c == 0x7f || c == '/') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view remote(reinterpret_cast<const char*>(data), size);
  auto place = tw::slskdLocalPathOf(remote);
  if (!place) return 0;
  checkName(place->Folder);
  checkName(place->Name);
  std::string path = tw::joinPath(tw::joinPath("/downloads", place->Folder), place->Name);
  if (tw::dirName(tw::dirName(path)) != "/downloads") std::abort();
  // The daemon's form for the name once taken is recognised as such, and the name is not.
  std::string stem = place->Name, ext;
  if (size_t dot = stem.rfind('.'); dot != std::string::npos && dot + 1 < stem.size()) {
    ext = stem.substr(dot);
    stem.resize(dot);
  } else if (dot != std::string::npos) {
    stem.resize(dot);
  }
  if (tw::slskdTakenNameTicks(stem + "_638712345678901234" + ext, place->Name) !=
      "638712345678901234")
    std::abort();
  if (!tw::slskdTakenNameTicks(place->Name, place->Name).empty()) std::abort();
  return 0;
}
