#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace voxmere {

// The service mode: reads one request per line from standard input until it ends or cannot be read.
void run_stdio_loop(const std::filesystem::path& model_dir);

// Removes leading and trailing Unicode white space from valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace voxmere
