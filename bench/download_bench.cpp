// Downloads a 200 MB model file from the loopback HTTPS test server with download_model and, in the same
// run, the same URL with the curl program doing the same work: writing the body to a file and syncing
// it (and hashing it with sha256sum where the catalog row has a digest, as ours then does). Each side is
// measured by its CPU time (user and system; ours: this process's, every thread; curl's: the shell,
// curl and sync it ran) and its wall time. Nothing is pinned: the loopback server runs beside both.
// Each round downloads with ours and with curl in turn, each going first in turn.
//
// Figures: download_model_mb_s and curl_cli_mb_s (medians of the rounds),
// download_vs_curl_ratio_median/_min/_max (our rate / curl's within a round: above 1, ours is faster),
// download_vs_curl_equal_work_cpu_ratio_median/_min/_max and download_vs_curl_equal_work_wall_ratio_*
// (ours / curl's within a round: below 1, ours takes less), download_peer_hashes (1: the peer hashed
// too), peak_rss_growth_mb_200mb, peak_rss_growth_mb_20mb. Needs the build with
// VOXMERE_TEST_SETTINGS=ON (the catalog then points at the loopback server); otherwise it prints
// skipped=1.
#include "bench_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/model_download.h"
#include "models/models.h"
#include "util/settings.h"

namespace {

namespace fs = std::filesystem;
using voxmere::models::ModelId;

constexpr std::uint64_t kLarge = 200ull * 1000 * 1000;
constexpr std::uint64_t kSmall = 20ull * 1000 * 1000;
constexpr std::size_t kRounds = 6;  // even: each side goes first as often as the other

const fs::path kWork = fs::path(VOXMERE_BENCH_WORK_DIR) / "download";

std::string url_path(const std::string& url) {
  auto slash = url.find('/', url.find("://") + 3);
  return url.substr(slash);
}

void write_pattern(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  for (std::uint64_t left = size; left > 0;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Serves the model files of both Parakeet rows: a large encoder for v2, a small one for v3.
void prepare_root(const fs::path& root) {
  for (ModelId id : {ModelId::ParakeetV2, ModelId::ParakeetV3}) {
    const auto& row = voxmere::models::spec(id);
    for (std::size_t i = 0; i < row.files.size(); ++i) {
      std::uint64_t size = i == 0 ? (id == ModelId::ParakeetV2 ? kLarge : kSmall) : 4096;
      fs::path path = root / url_path(voxmere::models::file_url(row, row.files[i])).substr(1);
      std::error_code ec;
      if (fs::file_size(path, ec) != size) write_pattern(path, size);
    }
  }
}

struct Server {
  pid_t pid = -1;
  int stdin_fd = -1;
  ~Server() {
    if (stdin_fd >= 0) close(stdin_fd);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool start_server(Server& server, const fs::path& root) {
  std::string ca = std::string(voxmere::settings::extra_ca_file());
  std::string dir = fs::path(ca).parent_path().string();
  std::string base(voxmere::settings::model_host_base());
  std::string port = base.substr(base.rfind(':') + 1);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return false;
  server.pid = fork();
  if (server.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::string log = (kWork / "requests.log").string();
    execl(VOXMERE_PYTHON3, VOXMERE_PYTHON3, VOXMERE_HTTPS_SERVER_SCRIPT, "--port", port.c_str(), "--cert",
          (dir + "/server.pem").c_str(), "--key", (dir + "/server.key").c_str(), "--root", root.c_str(), "--log",
          log.c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  server.stdin_fd = in[1];
  char buffer[64] = {};
  ssize_t n = read(out[0], buffer, sizeof buffer - 1);
  close(out[0]);
  return n > 0 && std::string(buffer).starts_with("ready");
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// Peak resident memory added by one download: the high-water mark is reset first.
double download_peak_growth_mb(ModelId id, const fs::path& model_dir) {
  fs::remove_all(model_dir);
  auto [events, receiver] = voxmere::util::make_channel<std::string>();
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long before = status_kb("VmRSS:");
  auto result = voxmere::models::download_model(model_dir, id, events);
  long peak = status_kb("VmHWM:");
  if (!result) std::fprintf(stderr, "download failed: %s\n", result.error().message.c_str());
  return static_cast<double>(peak - before) / 1024.0;
}

struct Cost {
  double wall_s = -1;
  double cpu_s = -1;
};

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// One download with download_model into a fresh folder; negative figures when it fails.
Cost download_model_cost(const fs::path& model_dir) {
  fs::remove_all(model_dir);
  auto [events, receiver] = voxmere::util::make_channel<std::string>();
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto started = std::chrono::steady_clock::now();
  auto result = voxmere::models::download_model(model_dir, ModelId::ParakeetV2, events);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  getrusage(RUSAGE_SELF, &after);
  if (!result) {
    std::fprintf(stderr, "download failed: %s\n", result.error().message.c_str());
    return {};
  }
  return {seconds, cpu_seconds(after) - cpu_seconds(before)};
}

// One download of the same large file with the curl program, through a shell; negative figures when
// it fails.
Cost curl_cost(const std::string& command) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    return {};
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return {seconds, cpu_seconds(usage)};  // the shell's waited-for children (curl, sync) count in it
}

}  // namespace

int main() {
  if (!std::string_view(voxmere::settings::model_host_base()).starts_with("https://127.0.0.1:")) {
    std::printf("skipped=1\n");
    return 0;
  }
  fs::path root = kWork / "root";
  prepare_root(root);
  Server server;
  if (!start_server(server, root)) {
    std::fprintf(stderr, "the HTTPS test server did not start\n");
    return 1;
  }
  const auto& row = voxmere::models::spec(ModelId::ParakeetV2);
  const bool hashes = !row.files[0].sha256.empty();
  const fs::path peer_file = kWork / "curl-download.bin";
  std::string curl = "rm -f '" + peer_file.string() + "' && curl -s -f --cacert '" +
                     std::string(voxmere::settings::extra_ca_file()) + "' -o '" + peer_file.string() + "' '" +
                     voxmere::models::file_url(row, row.files[0]) + "' && sync '" + peer_file.string() + "'";
  if (hashes) curl += " && sha256sum '" + peer_file.string() + "' > /dev/null";
  // The first download of each warms its TLS set-up and the server's page cache, untimed.
  if (download_model_cost(kWork / "models").cpu_s < 0 || curl_cost(curl).cpu_s < 0) return 1;
  std::vector<double> ours, peer, ours_cpu, peer_cpu, ours_wall, peer_wall;  // by round
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (std::size_t who : bench_rounds::turn_order(2, round)) {
      const Cost cost = who == 0 ? download_model_cost(kWork / "models") : curl_cost(curl);
      if (cost.wall_s <= 0) return 1;
      (who == 0 ? ours : peer).push_back(mb(kLarge) / cost.wall_s);
      (who == 0 ? ours_cpu : peer_cpu).push_back(cost.cpu_s);
      (who == 0 ? ours_wall : peer_wall).push_back(cost.wall_s);
    }
  }
  fs::remove(peer_file);

  // Memory after the timed runs, so both figures are taken with libcurl and TLS already set up.
  double growth_large = download_peak_growth_mb(ModelId::ParakeetV2, kWork / "models");
  double growth_small = download_peak_growth_mb(ModelId::ParakeetV3, kWork / "models-small");
  fs::remove_all(kWork / "models");
  fs::remove_all(kWork / "models-small");

  std::printf("download_model_mb_s=%.1f\n", bench_rounds::median(ours));
  std::printf("curl_cli_mb_s=%.1f\n", bench_rounds::median(peer));
  bench_rounds::print_spread("download_vs_curl_ratio", bench_rounds::ratios(ours, peer));
  std::printf("download_model_cpu_s=%.3f\n", bench_rounds::median(ours_cpu));
  std::printf("curl_cli_cpu_s=%.3f\n", bench_rounds::median(peer_cpu));
  bench_rounds::print_spread("download_vs_curl_equal_work_cpu_ratio", bench_rounds::ratios(ours_cpu, peer_cpu), 2);
  bench_rounds::print_spread("download_vs_curl_equal_work_wall_ratio", bench_rounds::ratios(ours_wall, peer_wall), 2);
  std::printf("download_peer_hashes=%d\n", hashes ? 1 : 0);
  std::printf("peak_rss_growth_mb_200mb=%.2f\n", growth_large);
  std::printf("peak_rss_growth_mb_20mb=%.2f\n", growth_small);
  return 0;
}
