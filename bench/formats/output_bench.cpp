// Frames through the converter pipes, with stand-in converters that read
// and discard their input: the cost of starting a still-image converter
// per image, and of appending a frame to a running animation converter.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common.h"
#include "formats/output.h"

namespace {

const char* const standin_names[] = {"convert", "pixtogif", "ffmpeg"};
char standin_folder[] = "/tmp/oc_output_bench.XXXXXX";

void remove_standins() {
  for (const char* name : standin_names) unlink((std::string(standin_folder) + "/" + name).c_str());
  rmdir(standin_folder);
}

// A folder of stand-ins on PATH, made once, removed at exit.
void standins() {
  static bool made = false;
  if (made) return;
  if (!mkdtemp(standin_folder)) abort();
  for (const char* name : standin_names) {
    std::string path = std::string(standin_folder) + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fputs("#!/bin/sh\nexec /bin/cat > /dev/null\n", f);
    fclose(f);
    chmod(path.c_str(), 0755);
  }
  atexit(remove_standins);
  setenv("PATH", standin_folder, 1);
  made = true;
}

std::string frame(int width, int height) {
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + " 255\n";
  return header + std::string(size_t(width) * height * 3, '\x7f');
}

void BM_StillImage(benchmark::State& state) {
  standins();
  std::string image = frame(int(state.range(0)), int(state.range(0)));
  for (auto _ : state) {
    FILE* stream = oc::open_image("/dev/null", nullptr);
    fwrite(image.data(), 1, image.size(), stream);
    oc::close_image("/dev/null", stream);
  }
  oc::qpopen_sweep();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}
BENCHMARK(BM_StillImage)->Arg(16)->Arg(800)->Unit(benchmark::kMillisecond);

void BM_AnimationFrame(benchmark::State& state) {
  standins();
  std::string image = frame(int(state.range(0)), int(state.range(0)));
  const char* file = "/tmp/oc_output_bench.gif";
  for (auto _ : state) {
    FILE* stream = oc::open_image(file, nullptr);
    fwrite(image.data(), 1, image.size(), stream);
    oc::close_image(file, stream);
  }
  oc::open_image_cleanup();
  oc::qpopen_sweep();
  unlink(file);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}
BENCHMARK(BM_AnimationFrame)->Arg(800)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
