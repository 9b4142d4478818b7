#pragma once
// The service's one error record. Its code goes on the wire as the error kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace voxmere::error {

struct TranscriptionError {
  std::string code;
  std::string message;
  // Never set by any constructor; shown only in the diagnostic form, never on the wire.
  std::optional<std::uint16_t> status;

  static TranscriptionError not_loaded(std::string_view message);
  static TranscriptionError system_audio_permission(std::string_view message);
  static TranscriptionError busy(std::string_view message);
  static TranscriptionError audio(std::string_view message);
  static TranscriptionError model(std::string_view message);
  static TranscriptionError timeout(std::string_view message);
  static TranscriptionError download(std::string_view message);
  static TranscriptionError no_audio(std::string_view message);
  static TranscriptionError no_model(std::string_view message);
  static TranscriptionError integrity(std::string_view message);

  // `TranscriptionError { code: "...", message: "...", status: None }`
  std::string diagnostic() const;

  bool operator==(const TranscriptionError&) const = default;
};

// Quotes a text with backslash escapes for quote, backslash and control characters.
std::string debug_quote(std::string_view text);

}  // namespace voxmere::error

namespace voxmere {
using error::TranscriptionError;
template <typename T>
using Result = tl::expected<T, TranscriptionError>;
}  // namespace voxmere
