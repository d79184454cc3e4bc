// The two output channels of the service.
//
// The console (standard output) carries the batch import's progress; the external tools that the
// service runs write to the same descriptor, so each line is written whole with one write(2) and
// never buffered, and lines of tools and service interleave in the order they happen.
// The standard logger (standard error) prefixes each line with "YYYY/MM/DD HH:MM:SS ".
// Neither channel is needed for the service to go on: a line that cannot be written (the reader
// gone, a full disk) is dropped, never fatal; the dropped lines are counted and reported on the
// other channel, at most once a minute.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/text.h"

namespace tw {

// Writes `line` and a line feed to standard output at once. Safe from any thread. Control
// characters inside the line are escaped (escapeControls), so one call writes one line of text;
// only line feeds at its very start or end stay, as blank lines before or after it.
void consoleWrite(std::string_view line);

// Operands separated by single spaces: printLine({"→ Moving:", src, "→", dst}).
inline void printLine(std::initializer_list<std::string_view> parts) {
  consoleWrite(joinSpaced(parts));
}

// Writes one line through the standard logger, with the date and time in front; control
// characters inside it are escaped, so one call is one line.
void logWrite(std::string_view line);

inline void logLine(std::initializer_list<std::string_view> parts) { logWrite(joinSpaced(parts)); }

template <class... Args>
void logFormat(fmt::format_string<Args...> f, Args&&... args) {
  logWrite(fmt::format(f, std::forward<Args>(args)...));
}

// Where the standard logger writes; tests point it elsewhere. Set once at start-up.
void initLogger();

}  // namespace tw
