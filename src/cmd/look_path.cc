#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text.h"
#include "cmd/cmd.h"

namespace tw {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  // A name with a slash is a path the caller chose; PATH plays no part.
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  // An empty PATH names no directory at all, not the working directory.
  if (!name.empty() && !path.empty()) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      if (dir.empty()) dir = ".";  // an empty element means the working directory
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
      start = end + 1;
    }
  }
  return Error::make("exec: " + quoteQ(name) + ": executable file not found in $PATH");
}

}  // namespace tw
