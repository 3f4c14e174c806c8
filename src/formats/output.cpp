#include "formats/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "common.h"
#include "fatal.h"
#include "process.h"
#include "settings.h"

namespace oc {

int animation_converters_max = int(
    setting("OCULEN_ANIMATION_CONVERTERS_MAX", OCULEN_ANIMATION_CONVERTERS_MAX, 0, 1 << 16));

int has_ffmpeg = -1;
int has_convert = -1;

FILE** open_image_streams = nullptr;
char** open_image_names = nullptr;
int open_image_count = 0;

namespace {

// Source lines the missing-converter warnings name.
constexpr int ffmpeg_warning_line = 447;
constexpr int convert_warning_line = 481;

bool cleanup_registered = false;

// The suffix of an animation name (longer than its suffix), or null.
const char* animation_suffix(const char* file) {
  size_t length = strlen(file);
  if (length <= 4) return nullptr;
  const char* suffix = file + length - 4;
  for (const char* s : {".mp4", ".ogv", ".gif"})
    if (strcmp(suffix, s) == 0) return suffix;
  return nullptr;
}

// The file name as a converter argument. A name that a converter would
// take for an option ("-x") or for its own syntax (a "|command", a
// "format:" prefix) is given as "./name", which names the same file.
std::string file_argument(const char* file) {
  if (file[0] == '-' || file[0] == '|' || (file[0] != '/' && strchr(file, ':')))
    return std::string("./") + file;
  return file;
}

// Appends the blank-separated words of the options.
void append_options(std::vector<std::string>& argv, const char* options) {
  if (!options) return;
  const char* p = options;
  while (*p) {
    while (*p == ' ' || *p == '\t') p++;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t') p++;
    if (p > start) argv.emplace_back(start, p);
  }
}

int find_animation(const char* file) {
  for (int k = 0; k < open_image_count; k++)
    if (strcmp(open_image_names[k], file) == 0) return k;
  return -1;
}

void add_animation(const char* file, FILE* stream) {
  int n = open_image_count + 1;
  FILE** streams = static_cast<FILE**>(realloc(open_image_streams, n * sizeof(FILE*)));
  OC_CHECK(streams != nullptr);
  open_image_streams = streams;
  char** names = static_cast<char**>(realloc(open_image_names, n * sizeof(char*)));
  OC_CHECK(names != nullptr);
  open_image_names = names;
  open_image_names[n - 1] = strdup(file);
  OC_CHECK(open_image_names[n - 1] != nullptr);
  open_image_streams[n - 1] = stream;
  open_image_count = n;
}

void warn_missing(int line, const char* what) {
  fprintf(stderr, "src/output:%d: warning: cannot find %s\n", line, what);
  fprintf(stderr, "src/output:%d: warning: falling back to raw PPM outputs\n", line);
  fflush(stderr);
}

FILE* open_animation(const char* file, const char* suffix, const char* options) {
  int k = find_animation(file);
  if (k >= 0 && open_image_streams[k]) return open_image_streams[k];
  std::string converter = std::string("pixto") + (suffix + 1);
  if (has_ffmpeg < 0) {
    has_ffmpeg = which(converter.c_str()) && (which("ffmpeg") || which("avconv"));
    if (!has_ffmpeg)
      warn_missing(ffmpeg_warning_line, ("'" + converter + "' or 'ffmpeg'/'avconv'").c_str());
  }
  if (!has_ffmpeg) return ppm_fallback(file, "a");
  // Each converter holds a process and a descriptor until the end.
  int running = 0;
  for (int j = 0; j < open_image_count; j++) running += open_image_streams[j] != nullptr;
  if (running >= animation_converters_max) {
    fprintf(stderr,
            "open_image(): error: %d animation converters are running already "
            "(OCULEN_ANIMATION_CONVERTERS_MAX): '%s' is not started\n",
            running, file);
    fflush(stderr);
    errno = 0;  // told: nothing more to add
    return nullptr;
  }
  if (!cleanup_registered) {
    free_solver_func_add(open_image_cleanup);
    cleanup_registered = true;
  }
  std::vector<std::string> argv = {converter};
  append_options(argv, options);
  SpawnOptions spawn;
  if (strcmp(suffix, ".mp4") == 0)
    argv.push_back(file_argument(file));
  else
    spawn.stdout_file = file;  // the converter writes the video to its output
  ignore_sigpipe();
  FILE* stream = qpopen(argv, "w", spawn);
  // A converter that could not be started is tried again on the next frame.
  if (k >= 0)
    open_image_streams[k] = stream;
  else
    add_animation(file, stream);
  return stream;
}

FILE* open_still(const char* file, const char* options) {
  if (has_convert < 0) {
    has_convert = which("convert");
    if (!has_convert) warn_missing(convert_warning_line, "'convert'");
  }
  if (!has_convert) return ppm_fallback(file, "w");
  std::vector<std::string> argv = {"convert", "ppm:-"};
  append_options(argv, options);
  argv.push_back(file_argument(file));
  ignore_sigpipe();
  return qpopen(argv, "w");
}

int write_failed(const char* file, int error) {
  if (error)
    fprintf(stderr, "close_image(): error while writing '%s': %s\n", file, strerror(error));
  else
    fprintf(stderr, "close_image(): error while writing '%s'\n", file);
  fflush(stderr);
  return -1;
}

// Flushes the stream; the error number of a failed write, -1 when an
// earlier write failed, 0 when everything was written.
int flush_error(FILE* stream) {
  if (fflush(stream) != 0) return errno ? errno : -1;
  return ferror(stream) ? -1 : 0;
}

}  // namespace

bool which(const char* command) {
  const char* path = getenv("PATH");
  if (!path) return false;
  std::string directories = path;
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    if (end > start) {
      std::string candidate = directories.substr(start, end - start) + "/" + command;
      int fd = open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st;
        bool regular = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
        close(fd);
        if (regular) return true;
      }
    }
    start = end + 1;
  }
  return false;
}

FILE* ppm_fallback(const char* file, const char* mode) {
  std::string name = std::string(file) + ".ppm";
  std::string cloexec_mode = std::string(mode) + "e";
  FILE* stream = fopen(name.c_str(), cloexec_mode.c_str());
  if (!stream) fatal(1, "%s: %s\n", name.c_str(), strerror(errno));
  return stream;
}

FILE* open_image(const char* file, const char* options) {
  const char* suffix = animation_suffix(file);
  return suffix ? open_animation(file, suffix, options) : open_still(file, options);
}

int close_image(const char* file, FILE* stream) {
  if (!stream) return -1;
  int k = find_animation(file);
  if (k >= 0 && open_image_streams[k] == stream) {
    // The converter keeps running; pushing the frame now lets a converter
    // that has gone be noticed at the frame that failed.
    int error = flush_error(stream);
    if (error == 0) return 0;
    clearerr(stream);
    return write_failed(file, error > 0 ? error : 0);
  }
  // Closed by how it was opened, not by what PATH holds now.
  int error = flush_error(stream);
  int status;
  if (process_owns(stream)) {
    status = qpclose(stream);
  } else {
    status = fclose(stream);
    if (status != 0 && error == 0) error = errno;
  }
  if (error != 0) return write_failed(file, error > 0 ? error : 0);
  return status;
}

void open_image_cleanup() {
  for (int k = 0; k < open_image_count; k++) {
    if (open_image_streams[k]) qpclose(open_image_streams[k]);
    free(open_image_names[k]);
  }
  free(open_image_streams);
  free(open_image_names);
  open_image_streams = nullptr;
  open_image_names = nullptr;
  open_image_count = 0;
  // A later animation registers the clean-up again: the registry that
  // held it may have been run and emptied.
  cleanup_registered = false;
}

}  // namespace oc
