// File system primitives of the files module whose error texts follow the Go-style messages the
// rest of the service prints ("mkdir P: ...", "rename A B: ..."). Private to the module.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tw::files {

// Creates `path` and any missing parents with `perm` (before the umask). An existing folder is
// success; an existing non-folder fails with "mkdir PATH: not a directory".
Error mkdirAll(const std::string& path, mode_t perm);

// rename(2), replacing an existing file at `to`; a folder at `to` is never replaced
// ("rename FROM TO: file exists").
Error renameFile(const std::string& from, const std::string& to);

// rename(2) that never replaces anything at `to`: "rename FROM TO: file exists" when a file, a
// folder or a link already has that name.
Error renameNoReplace(const std::string& from, const std::string& to);

// A stat mode as text in the manner of Go's FileMode.String: the type and special-bit letters
// ("dalTLDpSugct?" order, "-" when none) and the nine permission characters, e.g. "prw-r--r--".
std::string fileModeText(mode_t mode);

}  // namespace tw::files
