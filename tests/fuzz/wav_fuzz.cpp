// Every WAV reader of the project on one file's bytes: the container reader, the library's sample
// reader, the one-shot mode's reader and the meeting spool's reader. None may read past the file or produce more than it holds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "meeting/spool/reader.h"
#include "orvane/audio.h"
#include "orvane/wav.h"
#include "service/oneshot_wav.h"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("voxmere-wav-fuzz-" + std::to_string(::getpid()) + ".wav");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::FILE* f = std::fopen(scratch().c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  if (auto reader = orvane::wav::WavReader::open(scratch())) {
    const std::size_t width = (reader->spec().bits_per_sample + 7) / 8;
    if (static_cast<std::uint64_t>(reader->len()) * width > size) __builtin_trap();
    while (reader->remaining() > 0) {
      bool ok = reader->spec().sample_format == orvane::wav::SampleFormat::Float ? bool(reader->next_float())
                                                                                 : bool(reader->next_int());
      if (!ok) break;
    }
  }
  if (auto samples = orvane::audio::read_wav_samples(scratch()); samples && samples->size() * 2 > size) {
    __builtin_trap();
  }
  if (auto samples = voxmere::cli::read_oneshot_wav(scratch()); samples && samples->size() > size) __builtin_trap();
  if (auto samples = voxmere::meeting::spool::read_wav_samples(scratch()); samples && samples->size() > size) {
    __builtin_trap();
  }
  return 0;
}
