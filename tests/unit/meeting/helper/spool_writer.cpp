// Writes one channel's spool without end, so that a test can kill it in the middle of a segment.
// Sample k of the stream is pattern(k); "ready" goes to standard output after the first write.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "meeting/spool/writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: meeting_spool_writer DIR\n");
    return 2;
  }
  auto writer = voxmere::meeting::spool::SpoolWriter::create(argv[1], voxmere::meeting::transcript::Channel::Me);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().message.c_str());
    return 1;
  }
  std::vector<float> block(1601);  // odd, so that writes do not line up with segments
  std::uint64_t k = 0;
  for (bool first = true;; first = false) {
    for (float& v : block) v = static_cast<float>(static_cast<int>(k++ % 2001) - 1000) / 1000.0f;
    if (auto ok = writer->write(block); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().message.c_str());
      return 1;
    }
    if (first) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}
