// The album sequence of a batch import: one album folder through every pipeline step, in order,
// and its files into the library. Used by RunImporter only.
#pragma once

#include <string>

#include "importer/session.h"

namespace tw {

// Takes the import folder's entry `name` through the pipeline. Appends its AlbumResult to
// `session` before the first step; a folder without tracks at its top level, or one that cannot
// be listed, makes no result.
void importAlbum(ImportSession& session, const std::string& importDir,
                 const std::string& libraryDir, const std::string& name);

}  // namespace tw
