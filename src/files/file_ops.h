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

// A rename that never replaces anything at `to`: "rename FROM TO: file exists" when a file, a
// folder or a link already has that name. Where the file system cannot rename without replacing,
// a hard link at `to` and then the removal of `from`; only where it has no hard links either, a
// look at `to` before a plain rename.
Error renameNoReplace(const std::string& from, const std::string& to);

// Copy mode's `copy` without ever replacing: a file already at `dst` fails with an error whose
// errno is EEXIST (success when it is the source itself). A full copy is written beside `dst`
// and renamed into place without replacing.
Error copyNoReplace(const std::string& src, const std::string& dst);

// A stat mode as text in the manner of Go's FileMode.String: the type and special-bit letters
// ("dalTLDpSugct?" order, "-" when none) and the nine permission characters, e.g. "prw-r--r--".
std::string fileModeText(mode_t mode);

}  // namespace tw::files
