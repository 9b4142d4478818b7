// The file work of stopping a one-hour meeting that keeps its audio: both channels' spools (60
// segments each, written here with the real spool writer) joined into audio/me.wav and
// audio/them.wav, audio/mixed.wav made from those, every file synced, the spool deleted. The peer is
// sox joining the same segments of both channels (sox does not mix, and it does not sync, so its
// outputs are synced after it exits and that is counted in its time; the unsynced time is printed
// too). Medians of the rounds; the spool is made again, untimed, before each round.
// Figures: meeting_stop_1h_two_channel_ms, sox_join_1h_two_channel_ms, meeting_stop_vs_sox
// (ours / peer, goal <= 1.5), sox_join_1h_two_channel_unsynced_ms, meeting_stop_1h_peak_rss_growth_mb
// (goal <= 64).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "meeting/spool.h"

namespace {

namespace fs = std::filesystem;
using namespace voxmere::meeting;
using Clock = std::chrono::steady_clock;

const fs::path kWork = fs::path(VOXMERE_BENCH_WORK_DIR) / "meeting-stop";
constexpr int kRounds = 5;
constexpr std::size_t kSeconds = 3600;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

// One hour of each channel, written a second at a time as the pipeline does.
std::vector<fs::path> make_spool(const fs::path& dir, transcript::Channel channel, std::uint32_t seed) {
  auto writer = spool::SpoolWriter::create(dir, channel);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().message.c_str());
    std::exit(1);
  }
  std::vector<float> second(16000);
  std::uint32_t x = seed;
  for (std::size_t s = 0; s < kSeconds; ++s) {
    for (float& v : second) {
      x = x * 1664525u + 1013904223u;
      v = 0.4f * static_cast<float>(static_cast<std::int32_t>(x)) / 2147483648.0f;
    }
    if (auto ok = writer->write(second); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().message.c_str());
      std::exit(1);
    }
  }
  auto segments = std::move(*writer).finish();
  if (!segments) std::exit(1);
  return *segments;
}

void sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool run_sox(const std::vector<fs::path>& segments, const fs::path& out) {
  std::vector<std::string> args{"sox"};
  for (const auto& s : segments) args.push_back(s.string());
  args.push_back(out.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp("sox", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> ours, peer, peer_unsynced, growth;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove_all(kWork);
    const fs::path dir = kWork / "recording";
    const auto me = make_spool(dir, transcript::Channel::Me, 11);
    const auto them = make_spool(dir, transcript::Channel::Them, 12);
    ::sync();

    const fs::path sox_dir = kWork / "sox";
    fs::create_directories(sox_dir);
    auto t0 = Clock::now();
    if (!run_sox(me, sox_dir / "me.wav") || !run_sox(them, sox_dir / "them.wav")) {
      std::fprintf(stderr, "sox failed\n");
      return 1;
    }
    peer_unsynced.push_back(ms_since(t0));
    sync_file(sox_dir / "me.wav");
    sync_file(sox_dir / "them.wav");
    peer.push_back(ms_since(t0));
    fs::remove_all(sox_dir);
    ::sync();

    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long rss_before = status_kb("VmRSS:");
    t0 = Clock::now();
    auto kept = spool::write_kept_audio(dir, me, them);
    if (!kept) {
      std::fprintf(stderr, "%s\n", kept.error().message.c_str());
      return 1;
    }
    if (!spool::delete_spool(dir)) return 1;
    ours.push_back(ms_since(t0));
    growth.push_back(static_cast<double>(status_kb("VmHWM:") - rss_before) / 1024.0);
    if (kept->size() != 3 || fs::file_size(dir / "audio" / "mixed.wav") != 44 + 2 * kSeconds * 16000) {
      std::fprintf(stderr, "unexpected output\n");
      return 1;
    }
  }
  fs::remove_all(kWork);
  const double ours_ms = median(ours), peer_ms = median(peer);
  std::printf("meeting_stop_1h_two_channel_ms=%.1f\n", ours_ms);
  std::printf("sox_join_1h_two_channel_ms=%.1f\n", peer_ms);
  std::printf("meeting_stop_vs_sox=%.2f\n", peer_ms > 0 ? ours_ms / peer_ms : 0.0);
  std::printf("sox_join_1h_two_channel_unsynced_ms=%.1f\n", median(peer_unsynced));
  std::printf("meeting_stop_1h_peak_rss_growth_mb=%.2f\n", *std::max_element(growth.begin(), growth.end()));
  return 0;
}
