// Placing albums: grouping loose tracks into album folders, listing an album's tracks and lyrics,
// making tag values safe as folder names, and moving (or in copy mode linking or copying) files
// into the library as LIBRARY/Artist/[date] Album [quality]/file.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "metadata/metadata.h"

namespace tw {

// Moves the loose tracks at the top of the import folder into folders named after their album tag.
Error cluster(const std::string& importDir);

// The folder's ".flac"/".mp3" (any case) files, top level only, sorted by name.
Result<std::vector<std::string>> getAudioFiles(const std::string& dir);
// The folder's ".lrc" files, the same way.
Result<std::vector<std::string>> getLyricFiles(const std::string& dir);

// The text made safe as one folder name.
std::string sanitize(const std::string& s);

// "[DATE-or-YEAR] ALBUM" plus " [QUALITY]" when the quality is known (before sanitize).
std::string albumFolderName(const MusicMetadata& md);

// True when COPYMODE, in lower case, equals "true".
bool copyModeOn();

// Places one file into the library; prints "→ Moving: SRC → DST".
Error moveToLibrary(const std::string& libraryDir, const MusicMetadata& md,
                    const std::string& path);

// Copy mode: a hard link when possible, else a full copy; the source stays.
Error copy(const std::string& src, const std::string& dst);
// A full copy of the bytes, flushed to stable storage; never leaves a partial destination.
Error copyFileContents(const std::string& src, const std::string& dst);

}  // namespace tw
