#pragma once
// What the process tests of recording put in place: a model directory with the generated Parakeet
// model and the verified Silero VAD v4, and audio written into a pipe source's FIFO.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace voxmere::testing {

// The generated model as parakeet-tdt-0.6b-v2 and Silero VAD v4 under `models`; files already there
// are kept.
inline void install_recording_models(const std::filesystem::path& models) {
  namespace fs = std::filesystem;
  fs::create_directories(models / "parakeet-tdt-0.6b-v2");
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    fs::copy_file(fs::path(VOXMERE_FIXTURE_DIR) / "parakeet" / f, models / "parakeet-tdt-0.6b-v2" / f,
                  fs::copy_options::skip_existing);
  }
  fs::create_directories(models / "silero-vad");
  fs::copy_file(VOXMERE_SILERO_MODEL, models / "silero-vad" / "silero_vad_v4.onnx", fs::copy_options::skip_existing);
}

// Writes all of `samples` into the FIFO (raw 32-bit floats); false when it cannot be opened or written.
inline bool write_fifo(const std::filesystem::path& fifo, const std::vector<float>& samples) {
  int fd = ::open(fifo.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const char* p = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size() * sizeof(float);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The pipe source takes the last bytes from the pipe in its own time; wait until it has them all,
  // so that what follows (a settle, a stop) starts from audio the server has read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int queued = 0;
  while (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::close(fd);
  return left == 0;
}

}  // namespace voxmere::testing
