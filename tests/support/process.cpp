/*
 * Runs the binary as a child whose standard input, output and error are pipes, and reads its
 * output with time limits. pump polls stdout and stderr together and appends what arrives to two
 * buffers, so neither pipe can fill and stall the child. read_line cuts lines from the stdout
 * buffer; read_until, response and request_line parse those lines as JSON and match a response by
 * id, passing over event lines. wait reaps the child without blocking and keeps pumping meanwhile.
 * Once exit_status_ is set, wait, kill_now, send_signal and the destructor treat the process as
 * gone.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

extern char** environ;

namespace voxmere::testing {
namespace {
using Clock = std::chrono::steady_clock;

// Clamped at zero because poll waits forever on a negative timeout: a deadline passed by 30 ms
// gives 0, not -30.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  // create_directory fails on a name that already exists, so a clash only costs one of the 100
  // attempts.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("voxmere-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ServiceProcess::ServiceProcess(std::vector<std::string> args, std::vector<std::string> env, std::string binary) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd binary; the dup2 copies on 0, 1 and 2 do not
  // carry the flag, so they survive exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // A given entry replaces an inherited one of the same name.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& given : env) replaced = replaced || name_of(given) == name_of(entry);
    if (!replaced) envs.push_back(std::move(entry));
  }
  for (auto& e : env) envs.push_back(e);
  // argv[0] is the binary path. The pointers reference strings that outlive execve in the child.
  std::vector<char*> argv{binary.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child wires its pipe ends onto its standard streams; the original descriptors close at
    // exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(binary.c_str(), argv.data(), envp.data());
    // Exits without running the parent's destructors if exec fails, which shows as status 127.
    _exit(127);
  }
  // The parent drops the child's ends, so a read sees end of file once the child has exited.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  // Writing to a service that has exited must fail, not kill the test.
  signal(SIGPIPE, SIG_IGN);
}

ServiceProcess::~ServiceProcess() {
  // Closing stdin lets the service end on its own; after a 5 s grace period it is killed.
  if (!exit_status_ && pid_ > 0) {
    close_stdin();
    if (!wait(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

std::unique_ptr<ServiceProcess> ServiceProcess::service(const std::filesystem::path& model_dir,
                                                        std::vector<std::string> env) {
  return std::make_unique<ServiceProcess>(std::vector<std::string>{"--model-dir", model_dir.string()}, std::move(env));
}

void ServiceProcess::write_raw(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // Short writes resume from where they stopped. Any error other than EINTR ends the write
  // silently, for example EPIPE from a child that has exited.
  while (left > 0 && stdin_fd_ >= 0) {
    ssize_t n = ::write(stdin_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void ServiceProcess::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

void ServiceProcess::close_stdout() {
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  out_eof_ = true;
}

void ServiceProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int n = 0;
  int out_index = -1, err_index = -1;
  if (!out_eof_ && stdout_fd_ >= 0) {
    fds[n] = {stdout_fd_, POLLIN, 0};
    out_index = n++;
  }
  // A held stderr is not polled, so a child that writes enough to fill the pipe blocks.
  if (!err_eof_ && !stderr_held_ && stderr_fd_ >= 0) {
    fds[n] = {stderr_fd_, POLLIN, 0};
    err_index = n++;
  }
  if (n == 0) return;
  int r = poll(fds, n, static_cast<int>(timeout.count()));
  // A timeout or a poll error returns without reading; callers loop against their own deadlines.
  if (r <= 0) return;
  char buf[65536];
  auto drain = [&](int index, int fd, std::string& into, bool& eof) {
    // POLLHUP also counts: the read then returns 0 and marks end of file. At most 64 KiB is read
    // per call.
    if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) {
      eof = true;
    } else {
      into.append(buf, static_cast<std::size_t>(got));
    }
  };
  drain(out_index, stdout_fd_, out_buffer_, out_eof_);
  drain(err_index, stderr_fd_, err_buffer_, err_eof_);
}

std::optional<std::string> ServiceProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The newline is stripped. Text left after the last newline at end of file is never returned
    // as a line.
    auto nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    if (out_eof_ || Clock::now() >= deadline) return std::nullopt;
    // Pumps in slices of at most 100 ms, so the deadline is checked again between slices.
    pump(std::chrono::milliseconds(std::min(remaining_ms(deadline), 100)));
  }
}

std::optional<nlohmann::json> ServiceProcess::read_until(const std::function<bool(const nlohmann::json&)>& pred,
                                                         std::chrono::milliseconds timeout,
                                                         std::vector<nlohmann::json>* skipped) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!line) return std::nullopt;
    // Parsing throws nothing. Invalid lines and non-objects become values that only go to
    // `skipped`.
    auto value = nlohmann::json::parse(*line, nullptr, false);
    if (!value.is_discarded() && value.is_object() && pred(value)) return value;
    if (skipped) skipped->push_back(value);
  }
  return std::nullopt;
}

std::optional<nlohmann::json> ServiceProcess::response(const std::string& id, std::chrono::milliseconds timeout,
                                                       std::vector<nlohmann::json>* skipped) {
  // Lines that carry "event" never match, even when they share the id.
  return read_until([&](const nlohmann::json& v) { return !v.contains("event") && v.value("id", "") == id; },
                    timeout, skipped);
}

std::string ServiceProcess::request_line(const nlohmann::json& request, std::chrono::milliseconds timeout) {
  send(request);
  // at() throws when the request has no "id".
  auto id = request.at("id").get<std::string>();
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!line) break;
    auto value = nlohmann::json::parse(*line, nullptr, false);
    if (!value.is_discarded() && value.is_object() && !value.contains("event") && value.value("id", "") == id) {
      return *line;
    }
  }
  // This marker is returned on timeout or at end of output.
  return "<no response>";
}

void ServiceProcess::kill_now() {
  if (exit_status_) return;
  ::kill(pid_, SIGKILL);
  wait(std::chrono::seconds(10));
}

void ServiceProcess::send_signal(int signal) {
  if (!exit_status_) ::kill(pid_, signal);
}

std::optional<int> ServiceProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A death by signal becomes 128 plus the signal number, so SIGKILL (9) gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    pump(std::chrono::milliseconds(20));  // keep the pipes flowing so the child cannot block on them
  }
}

std::string ServiceProcess::stderr_text() {
  pump(std::chrono::milliseconds(0));
  return err_buffer_;
}

bool ServiceProcess::wait_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (err_buffer_.find(needle) == std::string::npos) {
    // Checks once more, because the last pump may have brought in the needle.
    if (Clock::now() >= deadline || err_eof_) return err_buffer_.find(needle) != std::string::npos;
    pump(std::chrono::milliseconds(std::min(remaining_ms(deadline), 100)));
  }
  return true;
}

RunResult run_binary(std::vector<std::string> args, std::chrono::milliseconds timeout, std::vector<std::string> env) {
  ServiceProcess process(std::move(args), std::move(env));
  // With stdin closed at once, the service sees end of input.
  process.close_stdin();
  RunResult result;
  auto status = process.wait(timeout);
  // A timeout gives -1; the destructor then closes, waits and kills the process.
  result.status = status ? *status : -1;
  while (auto line = process.read_line(std::chrono::milliseconds(200))) result.out += *line + "\n";
  result.err = process.stderr_text();
  return result;
}

}  // namespace voxmere::testing
