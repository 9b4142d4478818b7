/*
 * Every request that reaches this handler is answered with a model error naming its type as
 * unknown, sent as the response to the request's id.
 */
#include "dispatch.h"

#include <fmt/format.h>

namespace voxmere {

void handle_request(request::Request request, const std::filesystem::path&,
                    const std::shared_ptr<state::TranscriptionState>&, const std::shared_ptr<meeting::MeetingState>&,
                    const protocol::EventSender&) {
  protocol::send_response_err(request.id,
                              TranscriptionError::model(fmt::format("Unknown request type: {}", request.type)));
}

}  // namespace voxmere
