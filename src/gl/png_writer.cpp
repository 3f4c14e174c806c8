#include "gl/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace oc {

// Plain data only: the encoder reports errors by longjmp, which must not
// cross any object with a destructor.
struct PngWriterImpl {
  png_structp png;
  png_infop info;
  unsigned char* row;
  size_t row_bytes, filled;
  int rows_left;
};

namespace {

// libpng's own messages would reach stderr as noise; the callers report.
void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quiet_warning(png_structp, png_const_charp) {}

void release(PngWriter* w) {
  PngWriterImpl* p = w->impl;
  if (!p) return;
  png_destroy_write_struct(&p->png, &p->info);
  std::free(p->row);
  std::free(p);
  w->impl = nullptr;
}

}  // namespace

int png_writer_init(PngWriter* w, int width, int height, FILE* stream) {
  w->impl = nullptr;
  if (width <= 0 || height <= 0 || !stream) return 1;
  PngWriterImpl* p = static_cast<PngWriterImpl*>(std::calloc(1, sizeof(PngWriterImpl)));
  if (!p) return 1;
  w->impl = p;
  p->row_bytes = size_t(width) * 3;
  p->rows_left = height;
  p->row = static_cast<unsigned char*>(std::malloc(p->row_bytes));
  p->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (p->png) p->info = png_create_info_struct(p->png);
  if (!p->row || !p->png || !p->info) {
    release(w);
    return 1;
  }
  if (setjmp(png_jmpbuf(p->png))) {
    release(w);
    return 1;
  }
  png_init_io(p->png, stream);
  png_set_IHDR(p->png, p->info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p->png, p->info);
  return 0;
}

namespace {

enum class Fed { more, done, overflow };

// Copies pixels into the row buffer, encoding each row as it fills. Kept
// out of line so that the caller's frame holds nothing a longjmp from the
// encoder could clobber.
[[gnu::noinline]] Fed feed(PngWriterImpl* p, const unsigned char* pixels, size_t count) {
  size_t bytes = count * 3;
  while (bytes > 0) {
    if (p->rows_left == 0) return Fed::overflow;
    size_t n = p->row_bytes - p->filled;
    if (n > bytes) n = bytes;
    std::memcpy(p->row + p->filled, pixels, n);
    pixels += n;
    bytes -= n;
    p->filled += n;
    if (p->filled == p->row_bytes) {
      png_write_row(p->png, p->row);
      p->filled = 0;
      if (--p->rows_left == 0) png_write_end(p->png, nullptr);
    }
  }
  return p->rows_left == 0 ? Fed::done : Fed::more;
}

}  // namespace

int png_writer_write(PngWriter* w, const unsigned char* pixels, size_t count) {
  PngWriterImpl* p = w->impl;
  if (!p) return 1;
  if (setjmp(png_jmpbuf(p->png))) {
    release(w);
    return 1;
  }
  const Fed fed = feed(p, pixels, count);
  if (fed == Fed::more) return 0;
  std::FILE* stream = static_cast<std::FILE*>(png_get_io_ptr(p->png));
  release(w);
  if (fed == Fed::overflow) return 1;
  // A failed write of the last bytes shows only in the stream.
  return std::fflush(stream) != 0 || std::ferror(stream) ? 1 : 0;
}

void png_writer_abandon(PngWriter* w) { release(w); }

}  // namespace oc
