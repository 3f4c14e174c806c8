// Image output through converter pipes: turns an output file name into a
// stream that takes PPM images and delivers them in the file's format,
// through `convert` for still images and the pixto* converters for MP4,
// OGV and GIF animations, or as raw PPM when a converter is missing.
#pragma once

#include <cstdio>

namespace oc {

// Whether the converters are on PATH, decided once on first need: -1 not
// yet decided, 0 missing, 1 present. has_ffmpeg covers the three animation
// converters together with the encoder (ffmpeg or avconv) they need.
extern int has_ffmpeg;
extern int has_convert;

// The animations being written, one long-lived converter per file name:
// entry k pairs a copy of the name with its converter's stream, which is
// null when the converter could not be started.
extern FILE** open_image_streams;
extern char** open_image_names;
extern int open_image_count;

// The animation converters that may run at once (the setting
// OCULEN_ANIMATION_CONVERTERS_MAX): the first frame of a further animation
// is refused.
extern int animation_converters_max;

// True when a directory of PATH (empty parts skipped) holds a readable
// file of that name.
bool which(const char* command);

// Opens file + ".ppm" with the mode ("w" or "a"); a failure prints the
// system error after that name and is fatal with status 1.
FILE* ppm_fallback(const char* file, const char* mode);

// A writable stream that takes one PPM image for the file: a pipe to
// `convert` for a still image, the converter of an animation (started on
// its first frame, kept for the following ones), or the raw ".ppm"
// fallback when the converter is missing. `options` are converter
// arguments separated by blanks (no quoting), or null. Returns null when a
// converter could not be started (errno set) or, with a message and errno
// 0, when animation_converters_max converters are running already; nothing
// should be written then.
FILE* open_image(const char* file, const char* options);

// Ends the image written to the stream from open_image: a still image's
// pipe is closed and its converter waited for, a fallback file is closed,
// a running animation converter is only flushed and keeps going. Returns 0
// or the converter's wait status; -1 (with a message) when the image could
// not be written.
int close_image(const char* file, FILE* stream);

// Closes every animation pipe, waiting for each converter, and empties
// the animation registry. Registered in the clean-up registry on the first
// animation.
void open_image_cleanup();

}  // namespace oc
