/*
 * Builds the service's error records: each factory pairs a fixed wire code (in mixed spellings
 * such as "notLoaded" and "no-audio") with the caller's message and no status. It also renders a
 * record in a debug form whose strings are quoted by debug_quote.
 */
#include "protocol/error.h"

#include <fmt/format.h>

namespace voxmere::error {
namespace {
TranscriptionError make(const char* code, std::string_view message) {
  return TranscriptionError{code, std::string(message), std::nullopt};
}
}  // namespace

TranscriptionError TranscriptionError::not_loaded(std::string_view m) { return make("notLoaded", m); }
TranscriptionError TranscriptionError::system_audio_permission(std::string_view m) {
  return make("system-audio-permission", m);
}
TranscriptionError TranscriptionError::busy(std::string_view m) { return make("busy", m); }
TranscriptionError TranscriptionError::audio(std::string_view m) { return make("audioError", m); }
TranscriptionError TranscriptionError::model(std::string_view m) { return make("modelError", m); }
TranscriptionError TranscriptionError::timeout(std::string_view m) { return make("timeoutError", m); }
TranscriptionError TranscriptionError::download(std::string_view m) { return make("downloadError", m); }
TranscriptionError TranscriptionError::no_audio(std::string_view m) { return make("no-audio", m); }
TranscriptionError TranscriptionError::no_model(std::string_view m) { return make("no-model", m); }
TranscriptionError TranscriptionError::integrity(std::string_view m) { return make("integrityError", m); }

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Example: busy("x") gives TranscriptionError { code: "busy", message: "x", status: None }; a
// status of 404 would show as Some(404).
std::string TranscriptionError::diagnostic() const {
  std::string status_text = status ? fmt::format("Some({})", *status) : "None";
  return fmt::format("TranscriptionError {{ code: {}, message: {}, status: {} }}", debug_quote(code),
                     debug_quote(message), status_text);
}

}  // namespace voxmere::error
