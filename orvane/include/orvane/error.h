#pragma once
// The library's one error type. Every fallible operation of orvane returns it as a value.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace orvane::error {

class TranscribeError {
 public:
  // Variant order is part of the interface.
  enum class Kind : std::uint8_t { ModelNotFound = 0, Inference = 1, Audio = 2, Config = 3, Io = 4, Other = 5 };

  static TranscribeError model_not_found(std::string path);
  static TranscribeError inference(std::string message);
  static TranscribeError audio(std::string message);
  static TranscribeError config(std::string message);
  // An operating-system input/output error: its code and its own text.
  static TranscribeError io(std::error_code code, std::string message);
  static TranscribeError io(std::error_code code);
  // Any other error, shown by its own text.
  static TranscribeError other(std::string message);

  Kind kind() const { return kind_; }
  // The payload's own text (the path for ModelNotFound).
  const std::string& message() const { return message_; }
  // The operating-system error code of an Io error (empty otherwise).
  std::error_code io_code() const { return code_; }

  // The display text, e.g. "inference error: {}"; Io and Other show their own text.
  std::string to_string() const;

  friend bool operator==(const TranscribeError& a, const TranscribeError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  TranscribeError(Kind kind, std::string message, std::error_code code = {})
      : kind_(kind), message_(std::move(message)), code_(code) {}

  Kind kind_;
  std::string message_;
  std::error_code code_;
};

template <typename T>
using Result = tl::expected<T, TranscribeError>;

inline tl::unexpected<TranscribeError> fail(TranscribeError error) { return tl::unexpected(std::move(error)); }

}  // namespace orvane::error

template <>
struct fmt::formatter<orvane::error::TranscribeError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const orvane::error::TranscribeError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
