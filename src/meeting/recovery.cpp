#include "meeting/recovery.h"

#include "meeting/spool.h"
#include "util/log.h"

namespace voxmere::meeting::recovery {
using transcript::Channel;

std::optional<std::vector<float>> salvage_channel(const std::filesystem::path& dir, Channel channel) {
  const auto segments = spool::list_existing_segments(dir, channel);
  if (segments.empty()) return std::nullopt;
  const auto out = spool::final_audio_path(dir, channel);
  if (auto joined = spool::concat_segments(segments, out); !joined) {
    log_speech("salvage: failed to concat {} spool segments into {}: {}", transcript::channel_label(channel),
               out.string(), joined.error().message);
    return std::nullopt;
  }
  auto samples = spool::read_wav_samples(out);
  if (!samples) {
    log_speech("salvage: wrote {} but failed to read it back: {}", out.string(), samples.error().message);
    return std::nullopt;
  }
  return std::move(*samples);
}

void salvage_audio_on_finalize_error(const std::filesystem::path& dir) {
  const auto me = salvage_channel(dir, Channel::Me);
  const auto them = salvage_channel(dir, Channel::Them);
  std::optional<std::span<const float>> me_span, them_span;
  if (me) me_span = *me;
  if (them) them_span = *them;
  if (auto mixed = spool::write_mixed_audio(dir, me_span, them_span); !mixed) {
    log_speech("salvage: failed to write mixed audio: {}", mixed.error().message);
  }
}

void handle_finalize_error(const std::filesystem::path& dir, bool keep_audio) {
  if (keep_audio) salvage_audio_on_finalize_error(dir);
  (void)spool::delete_spool(dir);
}

void handle_finalize_error(const std::filesystem::path& dir, bool keep_audio,
                           std::span<const std::shared_ptr<std::atomic<bool>>> abort_flags) {
  for (const auto& flag : abort_flags) {
    if (flag) flag->store(true);
  }
  handle_finalize_error(dir, keep_audio);
}

}  // namespace voxmere::meeting::recovery
