#pragma once
// Operations the dispatcher reaches through a stand-in until their own code lands.

#include <filesystem>

#include "error.h"
#include "model_id.h"
#include "protocol.h"

namespace voxmere::pending {

Result<void> download_model(const std::filesystem::path& model_dir, models::ModelId id,
                            const protocol::EventSender& events);
Result<std::filesystem::path> prepare_vad(const std::filesystem::path& model_dir);

}  // namespace voxmere::pending
