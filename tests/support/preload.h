#pragma once
// The environment that preloads a library into the service under test (the fault-injection library,
// an old runtime).

#include <string>
#include <vector>

namespace voxmere::testing {

// `more` with the preload added; the sanitizer runtime must not insist on coming first when a library
// is preloaded beside it.
inline std::vector<std::string> preload(const std::string& library, std::vector<std::string> more = {}) {
  more.push_back("LD_PRELOAD=" + library);
  more.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1");
  return more;
}

}  // namespace voxmere::testing
