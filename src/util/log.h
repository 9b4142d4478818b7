#pragma once
// Service log lines on standard error: "[speech] " for events and failures, "[speech-timing] " for
// name=value timing figures. Each line goes out in one write so lines from threads never mix.

#include <string_view>

#include <fmt/format.h>

namespace voxmere::util {

void write_stderr_line(std::string_view line);

template <typename... Args>
void log_speech(fmt::format_string<Args...> format, Args&&... args) {
  write_stderr_line(fmt::format("[speech] {}", fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
void log_timing(fmt::format_string<Args...> format, Args&&... args) {
  write_stderr_line(fmt::format("[speech-timing] {}", fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace voxmere::util

namespace voxmere {
using util::log_speech;
using util::log_timing;
}  // namespace voxmere
