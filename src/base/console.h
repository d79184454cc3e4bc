// The two output channels of the service.
//
// The console (standard output) carries the batch import's progress; the external tools that the
// service runs write to the same descriptor, so each line is written whole with one write(2) and
// never buffered, and lines of tools and service interleave in the order they happen.
// The standard logger (standard error) prefixes each line with "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/text.h"

namespace tw {

// Writes `line` and a line feed to standard output at once. Safe from any thread.
void consoleWrite(std::string_view line);

// Operands separated by single spaces: printLine({"→ Moving:", src, "→", dst}).
inline void printLine(std::initializer_list<std::string_view> parts) {
  consoleWrite(joinSpaced(parts));
}

// Writes one line through the standard logger, with the date and time in front.
void logWrite(std::string_view line);

inline void logLine(std::initializer_list<std::string_view> parts) { logWrite(joinSpaced(parts)); }

template <class... Args>
void logFormat(fmt::format_string<Args...> f, Args&&... args) {
  logWrite(fmt::format(f, std::forward<Args>(args)...));
}

// Where the standard logger writes; tests point it elsewhere. Set once at start-up.
void initLogger();

}  // namespace tw
