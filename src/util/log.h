#pragma once
// Service log lines on standard error: "[speech] " for events and failures, "[speech-timing] " for
// name=value timing figures. Each line goes out in one write so lines from threads never mix, and its
// text has its control characters escaped: request text in it can never forge a line of its own.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace voxmere::util {

void write_stderr_line(std::string_view line);

// Request text made safe for one log line: control characters (C0, DEL, C1) become escapes such as
// "\n" or "\x1b", so a value can never start a line of its own.
std::string escape_control(std::string_view text);

template <typename... Args>
void log_speech(fmt::format_string<Args...> format, Args&&... args) {
  write_stderr_line("[speech] " + escape_control(fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
void log_timing(fmt::format_string<Args...> format, Args&&... args) {
  write_stderr_line("[speech-timing] " + escape_control(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace voxmere::util

namespace voxmere {
using util::log_speech;
using util::log_timing;
}  // namespace voxmere
