// Looking for the Moonshine runtime library. This build carries no binding for it, so no candidate
// is ever opened: the runtime counts as not found, and loading Moonshine Tiny fails the same way.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/engine.h"
#include "engine/moonshine_runtime.h"

namespace voxmere::engine::moonshine {
namespace {

std::vector<std::string> candidates() {
  std::vector<std::string> tried;
  if (const char* env = std::getenv("MOONSHINE_DYLIB_PATH")) tried.emplace_back(env);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    tried.push_back((exe.parent_path() / "libmoonshine.dylib").string());
    tried.push_back((exe.parent_path() / "moonshine" / "libmoonshine.dylib").string());
  }
  return tried;
}

TranscriptionError runtime_not_found() {
  return TranscriptionError::not_loaded(fmt::format(
      "Moonshine Tiny is downloaded, but the native Moonshine runtime was not found. Set MOONSHINE_DYLIB_PATH to "
      "libmoonshine.dylib or place it beside voxmere. Tried: {}",
      fmt::join(candidates(), ", ")));
}

}  // namespace

Result<void> probe_runtime() { return tl::make_unexpected(runtime_not_found()); }

Result<LoadedModel> load_for_cache(const std::filesystem::path&) { return tl::make_unexpected(runtime_not_found()); }

}  // namespace voxmere::engine::moonshine

namespace voxmere::engine {

bool moonshine_runtime_available() { return moonshine::probe_runtime().has_value(); }

}  // namespace voxmere::engine
