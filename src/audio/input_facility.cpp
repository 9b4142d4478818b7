/*
 * Hands out the facility's host (one installed by set_default_host wins, otherwise the libpulse
 * host) and names sample formats. A single mutex guards both reading and replacing the installed
 * host, so a test swapping hosts does not race a reader.
 */
#include "audio/input_facility.h"

#include <mutex>

namespace voxmere::audio::facility {

std::shared_ptr<Host> make_pulse_host();

std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "unknown";
}

namespace {
std::mutex host_mutex;
std::shared_ptr<Host>& installed_host() {
  static std::shared_ptr<Host> host;
  return host;
}
}  // namespace

std::shared_ptr<Host> default_host() {
  std::lock_guard lock(host_mutex);
  auto& host = installed_host();
  if (host) return host;
  // Built once, on the first call that finds nothing installed, and kept for the process; clearing
  // an installed host returns this same instance.
  static std::shared_ptr<Host> platform = make_pulse_host();
  return platform;
}

void set_default_host(std::shared_ptr<Host> host) {
  std::lock_guard lock(host_mutex);
  installed_host() = std::move(host);
}

}  // namespace voxmere::audio::facility
