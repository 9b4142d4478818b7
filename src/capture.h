#pragma once
// The dictation capture session: "start-recording" and the stop of a dictation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "protocol.h"
#include "request.h"
#include "state.h"
#include "text_delivery.h"

namespace voxmere::capture {

// Handles "start-recording" and writes its response.
void start_recording(request::Request request, const std::filesystem::path& model_dir,
                     const std::shared_ptr<state::TranscriptionState>& state, const protocol::EventSender& events);

// Stops the dictation of `generation` (any when none); answers `request_id` when the text is ready.
void finalize_recording(const std::shared_ptr<state::TranscriptionState>& state, const protocol::EventSender& events,
                        std::optional<std::string> request_id, std::optional<std::uint64_t> generation,
                        TextDelivery delivery);

}  // namespace voxmere::capture
