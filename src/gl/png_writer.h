// A streaming writer of 8-bit RGB PNG files: pixels go in one at a time,
// rows from the top, and the file is complete after the last one.
#pragma once

#include <cstddef>
#include <cstdio>

namespace oc {

struct PngWriterImpl;

struct PngWriter {
  PngWriterImpl* impl;  // null before init and after the end or a failure
};

// Starts a width x height image on the stream. Returns 0 on success; a
// failure (an empty image, or the encoder cannot start) leaves nothing to
// release.
int png_writer_init(PngWriter* w, int width, int height, FILE* stream);

// Adds `count` pixels of 3 bytes R, G, B. Returns 0 on success. After the
// image's last pixel the file is finished and the writer released; on a
// failure (too many pixels, a write error) the writer is released too.
int png_writer_write(PngWriter* w, const unsigned char* pixels, size_t count);

// Releases a writer whose image was left unfinished.
void png_writer_abandon(PngWriter* w);

}  // namespace oc
