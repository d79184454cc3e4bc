// Album steps carried out by audio tools: removing comment and description tags from FLAC tracks
// (metaflac) and ReplayGain analysis (rsgain). Output of the tools goes to the console.
#pragma once

#include <string>

#include "base/error.h"

namespace tw {

// metaflac --remove-tag=COMMENT --remove-tag=DESCRIPTION PATH for a ".flac" path (any case);
// success without running anything for every other path.
Error rmDescAndCommentTags(const std::string& trackpath);

// Cleans every non-folder entry at the top of `dir` (FIFOs, sockets and devices passed over); a
// failing file only prints a line. Fails only when the folder cannot be listed.
Error cleanAlbumTags(const std::string& dir);

// Prints "→ Applying ReplayGain: PATH" and runs `rsgain easy PATH`.
Error applyReplayGain(const std::string& path);

}  // namespace tw
