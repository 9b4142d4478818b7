#pragma once
// Drives the real voxmere binary over its pipes: write request lines, read response and event lines
// with time limits, close standard input, and wait for the exit status.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxmere::testing {

// The default waits for a line, an exit or a whole run. They only end a test that would otherwise
// hang, so they lie far above what a loaded 2-core machine with the sanitizers takes.
inline constexpr std::chrono::milliseconds kEventWait = std::chrono::seconds(120);
inline constexpr std::chrono::milliseconds kRunWait = std::chrono::seconds(300);

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ServiceProcess {
 public:
  // Starts `binary` with `args`; `env` entries ("NAME=value") are added to the environment, replacing
  // inherited entries of the same name.
  explicit ServiceProcess(std::vector<std::string> args, std::vector<std::string> env = {},
                          std::string binary = VOXMERE_BINARY);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the service on a model directory.
  static std::unique_ptr<ServiceProcess> service(const std::filesystem::path& model_dir,
                                                 std::vector<std::string> env = {});

  void write_raw(const std::string& bytes);
  void write_line(const std::string& line) { write_raw(line + "\n"); }
  void send(const nlohmann::json& request) { write_line(request.dump()); }
  void close_stdin();
  void close_stdout();

  // The next stdout line, or none after `timeout` or at end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kEventWait);
  // Reads lines until one parses to an object satisfying `pred`; other lines are kept in `skipped`.
  std::optional<nlohmann::json> read_until(const std::function<bool(const nlohmann::json&)>& pred,
                                           std::chrono::milliseconds timeout = kEventWait,
                                           std::vector<nlohmann::json>* skipped = nullptr);
  // The response line whose id is `id`.
  std::optional<nlohmann::json> response(const std::string& id,
                                         std::chrono::milliseconds timeout = kEventWait,
                                         std::vector<nlohmann::json>* skipped = nullptr);
  // Sends a request and waits for its response line as exact text.
  std::string request_line(const nlohmann::json& request, std::chrono::milliseconds timeout = kEventWait);

  // Ends the process at once with SIGKILL (no clean-up of its own) and reaps it.
  void kill_now();
  // Sends `signal` to the process (nothing once it has been reaped).
  void send_signal(int signal);
  // Waits for the process to end; none on time-out (the process is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = kEventWait);
  // While held, standard error is not read at all (a host that never drains it); reading resumes when
  // released.
  void hold_stderr(bool held) { stderr_held_ = held; }
  // Everything on standard error so far (drains what is available).
  std::string stderr_text();
  // Waits until standard error contains `needle`.
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds timeout = kEventWait);
  int pid() const { return pid_; }
  // Every stdout line read so far, in order.
  const std::vector<std::string>& lines_read() const { return lines_; }

 private:
  void pump(std::chrono::milliseconds timeout);

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  bool out_eof_ = false;
  bool err_eof_ = false;
  bool stderr_held_ = false;
  std::optional<int> exit_status_;
  std::vector<std::string> lines_;
};

// Runs the binary to completion with no standard input; returns status, stdout and stderr.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run_binary(std::vector<std::string> args, std::chrono::milliseconds timeout = kRunWait,
                     std::vector<std::string> env = {});

}  // namespace voxmere::testing
