/*
 * Builds a TranscribeError of each kind and renders it as text. Each kind gets a prefix naming it,
 * except Io and Other, which show their message alone.
 */
#include "orvane/error.h"

namespace orvane::error {

TranscribeError TranscribeError::model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
TranscribeError TranscribeError::inference(std::string message) { return {Kind::Inference, std::move(message)}; }
TranscribeError TranscribeError::audio(std::string message) { return {Kind::Audio, std::move(message)}; }
TranscribeError TranscribeError::config(std::string message) { return {Kind::Config, std::move(message)}; }
TranscribeError TranscribeError::io(std::error_code code, std::string message) {
  return {Kind::Io, std::move(message), code};
}
// Without a message, the error code's own description becomes the message.
TranscribeError TranscribeError::io(std::error_code code) { return {Kind::Io, code.message(), code}; }
TranscribeError TranscribeError::other(std::string message) { return {Kind::Other, std::move(message)}; }

std::string TranscribeError::to_string() const {
  switch (kind_) {
    case Kind::ModelNotFound: return "model not found: " + message_;
    case Kind::Inference: return "inference error: " + message_;
    case Kind::Audio: return "audio error: " + message_;
    case Kind::Config: return "config error: " + message_;
    case Kind::Io:
    case Kind::Other: return message_;
  }
  // Reached only for a kind value outside the listed cases.
  return message_;
}

}  // namespace orvane::error
