// The file work of stopping a one-hour meeting that keeps its audio: both channels' spools (60
// segments each, written here with the real spool writer) joined into audio/me.wav and
// audio/them.wav, audio/mixed.wav made from those (the plain sum), every file synced, the spool
// deleted. The peer is sox doing the same work on the same segments: one join per channel, a mix of
// the two joined files (`sox -m`, each at volume 1 so that it sums as ours does, no dither on either),
// its outputs synced after it exits (sox does not sync; that is counted in its time, and its time
// before the syncs is printed too) and the spool deleted. The spool is made again, untimed, before
// each side's turn; the two sides take turns at going first, and each round's ratio ours / peer is kept.
// The process, and the sox it starts, are pinned to one CPU.
// Figures: meeting_stop_1h_two_channel_ms and sox_stop_1h_two_channel_ms (medians),
// meeting_stop_vs_sox_ratio_median/_min/_max (ours / peer within a round, goal <= 1.5),
// sox_stop_1h_two_channel_unsynced_ms, meeting_stop_1h_peak_rss_growth_mb (goal <= 64),
// meeting_stop_pinned_cpu (-1: not pinned).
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

#include "bench_support.h"
#include "meeting/spool/deletion.h"
#include "meeting/spool/output.h"
#include "meeting/spool/writer.h"

namespace {

namespace fs = std::filesystem;
using namespace voxmere::meeting;
using Clock = std::chrono::steady_clock;

const fs::path kWork = fs::path(VOXMERE_BENCH_WORK_DIR) / "meeting-stop";
constexpr int kRounds = 6;  // even: each side goes first as often as the other
constexpr std::size_t kSeconds = 3600;

using bench_run::ms_since;
using bench_run::status_kb;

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

bool run_sox(std::vector<std::string> args) {
  args.insert(args.begin(), {"sox", "-V1", "-D"});  // failures only on standard error; no dither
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

bool sox_join(const std::vector<fs::path>& segments, const fs::path& out) {
  std::vector<std::string> args;
  for (const auto& s : segments) args.push_back(s.string());
  args.push_back(out.string());
  return run_sox(std::move(args));
}

struct Spool {
  fs::path dir;
  std::vector<fs::path> me, them;
};

// A fresh one-hour two-channel spool (the same samples every time), on disk before the clock starts.
Spool make_recording() {
  fs::remove_all(kWork);
  Spool spool{kWork / "recording", {}, {}};
  spool.me = make_spool(spool.dir, transcript::Channel::Me, 11);
  spool.them = make_spool(spool.dir, transcript::Channel::Them, 12);
  ::sync();
  return spool;
}

constexpr std::uintmax_t kMixedBytes = 44 + 2 * kSeconds * 16000;

}  // namespace

int main() {
  const int cpu = bench_rounds::pin_to_current_cpu();
  std::vector<double> ours, peer, peer_unsynced, growth;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t who : bench_rounds::turn_order(2, static_cast<std::size_t>(round))) {
      const Spool spool = make_recording();
      const fs::path& dir = spool.dir;
      if (who == 1) {
        const fs::path audio = kWork / "sox";
        fs::create_directories(audio);
        const auto t0 = Clock::now();
        if (!sox_join(spool.me, audio / "me.wav") || !sox_join(spool.them, audio / "them.wav") ||
            !run_sox({"-m", "-v", "1", (audio / "me.wav").string(), "-v", "1", (audio / "them.wav").string(),
                      (audio / "mixed.wav").string()})) {
          std::fprintf(stderr, "sox failed\n");
          return 1;
        }
        peer_unsynced.push_back(ms_since(t0));
        for (const char* f : {"me.wav", "them.wav", "mixed.wav"}) sync_file(audio / f);
        sync_file(audio);
        fs::remove_all(dir / "spool");
        peer.push_back(ms_since(t0));
        const auto mixed = fs::file_size(audio / "mixed.wav");
        if (mixed + 64 < kMixedBytes || mixed > kMixedBytes + 64) {
          std::fprintf(stderr, "unexpected sox output: %ju bytes\n", mixed);
          return 1;
        }
        continue;
      }
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      const long rss_before = status_kb("VmRSS:");
      const auto t0 = Clock::now();
      auto kept = spool::write_kept_audio(dir, spool.me, spool.them);
      if (!kept) {
        std::fprintf(stderr, "%s\n", kept.error().message.c_str());
        return 1;
      }
      if (!spool::delete_spool(dir)) return 1;
      ours.push_back(ms_since(t0));
      growth.push_back(static_cast<double>(status_kb("VmHWM:") - rss_before) / 1024.0);
      if (kept->size() != 3 || fs::file_size(dir / "audio" / "mixed.wav") != kMixedBytes) {
        std::fprintf(stderr, "unexpected output\n");
        return 1;
      }
    }
  }
  fs::remove_all(kWork);
  std::printf("meeting_stop_1h_two_channel_ms=%.1f\n", bench_rounds::median(ours));
  std::printf("sox_stop_1h_two_channel_ms=%.1f\n", bench_rounds::median(peer));
  bench_rounds::print_spread("meeting_stop_vs_sox_ratio", bench_rounds::ratios(ours, peer), 2);
  std::printf("sox_stop_1h_two_channel_unsynced_ms=%.1f\n", bench_rounds::median(peer_unsynced));
  std::printf("meeting_stop_1h_peak_rss_growth_mb=%.2f\n", *std::max_element(growth.begin(), growth.end()));
  std::printf("meeting_stop_pinned_cpu=%d\n", cpu);
  return 0;
}
