// Writing through file descriptors where the error text must name the file. Private to the media
// module.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw {

// Writes all of `data`; a failure reads "write PATH: <reason>".
inline Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error::fromErrno("write " + path, errno);
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

}  // namespace tw
