// What a track says about itself (tags and audio quality, read with ffprobe), and the album
// metadata resolved from beets, the tracks' own tags or a MusicBrainz recording lookup.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw {

// Album metadata as resolved from one track of the album; every field may be empty.
struct MusicMetadata {
  std::string Artist;
  std::string Album;
  std::string Title;
  std::string Year;     // normally four digits
  std::string Date;     // normalised tag date, e.g. 2021.03.05; empty when from MusicBrainz
  std::string Quality;  // e.g. FLAC-24bit-96kHz or MP3-320kbps
};

// Where an album's metadata came from: "beets", "file_tags", "musicbrainz", or empty.
using MetadataSource = std::string;

// --- the probe ---

// ffprobe -v quiet -print_format json -show_format PATH; the "format"/"tags" object.
Result<MusicMetadata> readTags(const std::string& path);
// ffprobe -v quiet -print_format json -show_streams -select_streams a:0 PATH; a quality label.
Result<std::string> readAudioQuality(const std::string& path);
// Sets md.Quality, or prints "Could not determine audio quality: ERR".
void attachQuality(MusicMetadata& md, const std::string& trackPath);

// What the two probes make of ffprobe's output (`path` names the track in the error).
MusicMetadata tagsFromProbe(std::string_view output);
Result<std::string> qualityFromProbe(std::string_view output, const std::string& path);

std::string parseDate(const std::string& raw);
std::string sampleRateToKHz(const std::string& hz);
int snapMP3Bitrate(const std::string& bpsStr);
std::string firstNonEmpty(std::initializer_list<std::string> vals);
bool isAllDigits(const std::string& s);

// --- metadata resolution ---

struct AlbumMetadataResult {
  std::shared_ptr<MusicMetadata> metadata;  // absent on failure
  MetadataSource source;                    // empty on failure
  Error err;
};

// beets first, then the first track's own tags, then MusicBrainz by the track's file name.
AlbumMetadataResult getAlbumMetadata(const std::string& albumPath, const std::string& trackPath,
                                     const std::string& mbid);
// beet import -Cq -l LOG [--search-id MBID] PATH; fails when beets skipped the album.
Error tagWithBeets(const std::string& path, const std::string& mbid);
Result<bool> beetsLogHasSkip(const std::string& logPath);
// The same judgement of the log's text.
Result<bool> beetsLogTextHasSkip(std::string_view text);
// curl -s URL of the recording search for the file's stem.
Result<MusicMetadata> fetchMusicBrainzInfo(const std::string& filename);

}  // namespace tw
