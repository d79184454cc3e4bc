// File system helpers shared by the album steps: sorted listings, depth-first walks that never
// follow links into folders, temporary files, and path joining.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw {

struct DirEntry {
  std::string name;
  bool isDir = false;      // judged from the entry itself: a link to a folder is not a folder
  bool isSymlink = false;
  bool isRegular = false;  // a plain file, judged the same way: links, FIFOs, sockets and devices
                           // are not
};

// The folder's entries (without "." and ".."), sorted by name in byte order. An entry removed
// while the folder is being read may be left out. Fails with "open DIR: <reason>" when the folder
// cannot be opened, "readdirent DIR: <reason>" when reading it fails.
Result<std::vector<DirEntry>> listDir(const std::string& dir);

// Visits `root` and everything below it depth-first, each folder's entries in byte order, without
// following symbolic links into folders. `visit` gets the path and whether it is a folder; a
// non-empty error from it stops the walk and is returned. An entry that cannot be examined (a
// missing root, an unreadable folder) stops the walk with its error.
Error walkDir(const std::string& root,
              const std::function<Error(const std::string& path, bool isDir)>& visit);
// The same walk, giving `visit` each entry as the listing judged it (the root's name is its last
// path element).
Error walkEntries(
    const std::string& root,
    const std::function<Error(const std::string& path, const DirEntry& entry)>& visit);

// `dir` joined with `name` by one "/", then cleaned lexically (no "//", "." or ".." elements).
std::string joinPath(std::string_view dir, std::string_view name);
// Lexical clean in the manner of a URL path: "a//b/../c/." gives "a/c"; "" gives ".".
std::string cleanPath(std::string_view p);
std::string baseName(std::string_view p);  // the last element
std::string dirName(std::string_view p);
// The extension: from the base name's last "." on ("" when there is none).
std::string extension(std::string_view p);

// Creates a new empty file in TMPDIR (else /tmp) named after `pattern`, whose "*" is replaced by
// a random digit string, and returns its path. The caller removes it.
Result<std::string> createTemp(std::string_view pattern);

// Reads a whole file into memory.
Result<std::string> readFile(const std::string& path);

// Turns a path that begins with "-" into one that cannot be read as an option ("./-x").
std::string safeArgPath(const std::string& path);

}  // namespace tw
