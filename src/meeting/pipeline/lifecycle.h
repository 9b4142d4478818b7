#pragma once
// Starting a channel pipeline on its own thread, finishing it at stop (bounded by the finalize wait)
// and aborting it at cancel.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "audio/audio.h"
#include "meeting/pipeline/pipeline.h"
#include "protocol/error.h"
#include "protocol/protocol.h"
#include "util/channel.h"
#include "util/thread.h"

namespace voxmere::meeting::pipeline::lifecycle {

using ChannelResult = Result<ChannelFinishResult>;

class ChannelPipelineHandle {
 public:
  ChannelPipelineHandle() = default;
  ChannelPipelineHandle(ChannelPipelineHandle&&) noexcept = default;
  ChannelPipelineHandle& operator=(ChannelPipelineHandle&&) noexcept = default;
  ChannelPipelineHandle(const ChannelPipelineHandle&) = delete;
  ChannelPipelineHandle& operator=(const ChannelPipelineHandle&) = delete;

  // Sets stop and waits up to `wait` for the result. Errors: "timeoutError" "Meeting finalize timed
  // out; the recording may be incomplete" (the thread is left detached), "audioError" "Channel
  // pipeline thread panicked".
  ChannelResult join_and_finish(std::chrono::milliseconds wait = kFinalizeWait) &&;
  // Sets abort, then stop, and joins the thread without a time limit.
  void abort() &&;

  util::Receiver<ChannelResult> results;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<bool>> abort_flag;
  // Set when the pipeline ended with an error before it was asked to stop (a full disk mid-meeting);
  // the stop then keeps what the channel left on disk.
  std::shared_ptr<std::atomic<bool>> failed_while_recording;
  // How far the channel's lines reach; for a channel that ended before its stop, what it spooled
  // beyond them is transcribed by the stop.
  std::shared_ptr<ChannelProgress> progress;
  std::optional<util::ThreadHandle> thread;
};

// Starts thread "meeting-pipeline-Me" / "meeting-pipeline-Them" at once; a refused thread ends the
// process ("failed to spawn meeting channel pipeline thread").
ChannelPipelineHandle spawn_channel_pipeline(ChannelPipelineConfig config, audio::ChunkReceiver chunks,
                                             protocol::EventSender events);

// Finishes both pipelines at the same time on finalizer threads; a missing "them" pipeline gives an
// empty success.
std::pair<ChannelResult, ChannelResult> finish_channel_pipelines(
    ChannelPipelineHandle mic, std::optional<ChannelPipelineHandle> system,
    std::chrono::milliseconds wait = kFinalizeWait);

}  // namespace voxmere::meeting::pipeline::lifecycle
