// Pipeline threads: start, bounded finish at stop, abort at cancel, and the parallel finalizers.
#include "meeting/pipeline/lifecycle.h"

#include <cstdlib>

#include <fmt/format.h>

#include "util/log.h"

namespace voxmere::meeting::pipeline::lifecycle {

// The handle and the thread share three flags. Stop and abort steer the body's loop. The thread
// sets failed_while_recording only when the run ended in error while stop was still unset, so a
// failure after a stop request does not count as one.
ChannelPipelineHandle spawn_channel_pipeline(ChannelPipelineConfig config, audio::ChunkReceiver chunks,
                                             protocol::EventSender events) {
  ChannelPipelineHandle handle;
  handle.stop_flag = std::make_shared<std::atomic<bool>>(false);
  handle.abort_flag = std::make_shared<std::atomic<bool>>(false);
  handle.failed_while_recording = std::make_shared<std::atomic<bool>>(false);
  // A caller's progress object is kept so the caller can read the channel's reach; otherwise a new
  // one is made, so handle.progress is never null.
  if (!config.progress) config.progress = std::make_shared<ChannelProgress>();
  handle.progress = config.progress;
  auto [sender, receiver] = util::make_channel<ChannelResult>();
  handle.results = std::move(receiver);

  const std::string name = fmt::format("meeting-pipeline-{}", transcript::channel_label(config.channel));
  // The config, the chunk receiver and the result sender move into the body, while the flags are
  // shared copies. The handle can therefore be moved or dropped while the thread runs.
  auto body = [config = std::move(config), chunks = std::move(chunks), events = std::move(events),
               stop = handle.stop_flag, abort = handle.abort_flag, failed = handle.failed_while_recording,
               sender = std::move(sender)]() mutable {
    auto result = run_channel_pipeline(std::move(config), std::move(chunks), std::move(events), stop, abort);
    if (!result && !stop->load()) failed->store(true);
    // Nobody may be receiving any more (a timed-out finalize): the result is then dropped.
    sender.send(std::move(result));
  };
  auto started = util::spawn_thread(name, util::share_body(std::move(body)));
  if (!started) {
    util::exit_spawn_failed(started.error(), "meeting channel pipeline thread");
  }
  handle.thread = std::move(*started);
  return handle;
}

// Raising stop lets the body drain its queue and finalize. The wait then has three outcomes: a
// result, after which the thread is joined; a time-out, after which the thread is detached, since
// a join could block past the bound; or any other receive status, which means no result will come.
ChannelResult ChannelPipelineHandle::join_and_finish(std::chrono::milliseconds wait) && {
  stop_flag->store(true);
  util::RecvStatus status = util::RecvStatus::Timeout;
  auto result = results.recv_for(wait, &status);
  if (result) {
    if (thread) thread->join();
    return std::move(*result);
  }
  if (status == util::RecvStatus::Timeout) {
    log_speech("channel pipeline finalize timed out after {}s; leaving thread detached",
               std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    if (thread) thread->detach();
    return tl::make_unexpected(
        TranscriptionError::timeout("Meeting finalize timed out; the recording may be incomplete"));
  }
  if (thread) thread->join();
  return tl::make_unexpected(TranscriptionError::audio("Channel pipeline thread panicked"));
}

// Abort is stored before stop, so the body's next turn sees abort and drops queued audio. The join
// has no time limit, and the result receiver is then replaced by an empty one.
void ChannelPipelineHandle::abort() && {
  abort_flag->store(true);
  stop_flag->store(true);
  if (thread) thread->join();
  results = util::Receiver<ChannelResult>{};
}

namespace {

// A finalizer thread running join_and_finish on one handle; its result lands in the slot.
struct Finalizer {
  std::shared_ptr<std::optional<ChannelResult>> slot = std::make_shared<std::optional<ChannelResult>>();
  util::ThreadHandle thread;
};

// Each finalizer owns its handle and writes into a shared slot, so the bounded waits of both
// channels run side by side.
Finalizer start_finalizer(ChannelPipelineHandle handle, std::chrono::milliseconds wait) {
  Finalizer f;
  auto started = util::spawn_thread("", util::share_body([handle = std::move(handle), slot = f.slot, wait]() mutable {
    *slot = std::move(handle).join_and_finish(wait);
  }));
  if (!started) {
    util::exit_spawn_failed(started.error());
  }
  f.thread = std::move(*started);
  return f;
}

// A failed join or an empty slot both mean no result was stored; either becomes an audio error
// carrying the channel's message.
ChannelResult join_finalizer(Finalizer& f, std::string_view panic_message) {
  const bool ok = f.thread.join();
  if (!ok || !f.slot->has_value()) return tl::make_unexpected(TranscriptionError::audio(panic_message));
  return std::move(**f.slot);
}

}  // namespace

std::pair<ChannelResult, ChannelResult> finish_channel_pipelines(ChannelPipelineHandle mic,
                                                                 std::optional<ChannelPipelineHandle> system,
                                                                 std::chrono::milliseconds wait) {
  // Both finalizers start before either is joined, so the whole finish takes about one `wait` at
  // most, not two.
  Finalizer me = start_finalizer(std::move(mic), wait);
  std::optional<Finalizer> them;
  if (system) them = start_finalizer(std::move(*system), wait);
  ChannelResult me_result = join_finalizer(me, "Microphone pipeline finalizer panicked");
  // Without a system pipeline, the "them" result stays an empty success.
  ChannelResult them_result = ChannelFinishResult{};
  if (them) them_result = join_finalizer(*them, "System-audio pipeline finalizer panicked");
  return {std::move(me_result), std::move(them_result)};
}

}  // namespace voxmere::meeting::pipeline::lifecycle
