#pragma once
// The library's levelled log. Records go to the installed sink; with none installed (the service
// installs none) they are dropped, so nothing the library logs reaches any output by default.

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace orvane::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty function removes it.
void set_sink(Sink sink);
bool has_sink();
void emit(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!has_sink()) return;
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace orvane::log
