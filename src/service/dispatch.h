#pragma once
// Chooses the operation for each request by its type, checks its fields, and answers it inline or
// from a detached worker thread.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "dictation/state.h"
#include "meeting/meeting.h"
#include "protocol/protocol.h"
#include "protocol/request.h"

namespace voxmere {

void handle_request(request::Request request, const std::filesystem::path& model_dir,
                    const std::shared_ptr<state::TranscriptionState>& dictation,
                    const std::shared_ptr<meeting::MeetingState>& meeting, const protocol::EventSender& events);

// The request types handle_request knows, in the order it tries them (what the protocol document lists).
std::vector<std::string_view> handled_request_types();

}  // namespace voxmere
