#pragma once
// A short-lived libpulse connection driven from the calling thread, for queries: the source list,
// the default source, the recording streams of all clients. Every wait on the server is bounded, so a
// wedged or absent server gives an error text instead of a hang. Never spawns a server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

struct pa_mainloop;
struct pa_context;
struct pa_operation;

namespace voxmere::audio::pulse {

inline constexpr std::chrono::milliseconds kServerWait{2000};

struct SourceEntry {
  std::uint32_t index = 0;
  std::string name;         // the server's name, e.g. "alsa_input.pci-0000_00_1f.3.analog-stereo"
  std::string description;  // what a person reads, e.g. "Built-in Audio Analog Stereo"
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  bool monitor = false;     // the monitor of a sink (what the computer plays), not a microphone
};

// A recording stream of some client (or of a module, then without a client).
struct SourceOutputEntry {
  std::uint32_t index = 0;
  std::uint32_t source = 0;
  std::optional<std::uint32_t> client;
  bool corked = false;
  std::optional<long> process_id;  // application.process.id, as the client declared it
};

class Connection {
 public:
  // Connects within `timeout`; the error is the server's text (e.g. "Connection refused").
  static tl::expected<std::unique_ptr<Connection>, std::string> open(std::string_view client_name,
                                                                     std::chrono::milliseconds timeout = kServerWait);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool alive() const;
  tl::expected<std::vector<SourceEntry>, std::string> sources(std::chrono::milliseconds timeout = kServerWait);
  tl::expected<std::string, std::string> default_source_name(std::chrono::milliseconds timeout = kServerWait);
  tl::expected<std::vector<SourceOutputEntry>, std::string> source_outputs(
      std::chrono::milliseconds timeout = kServerWait);

 private:
  Connection() = default;
  // Iterates the loop until `done` holds; false when the deadline passes or the connection fails.
  bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  bool finish(pa_operation* op, const bool& done, std::chrono::steady_clock::time_point deadline);
  std::string error_text() const;
  // The server's text for a list it broke off.
  std::string list_error_text() const;

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace voxmere::audio::pulse
