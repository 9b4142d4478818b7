/*
 * Starts and stops a dictation around the state object. start_recording checks the request, starts
 * the microphone writing into a shared sample buffer and hands the state the capture plus a
 * spawner that builds the worker reading that buffer, then starts a monitor thread for that
 * generation. The monitor polls each tick for a changed generation, a worker failure, the watchdog
 * cap and, with metering, the audio level. finalize_recording takes the capture out of the state,
 * shuts the microphone and runs the finisher on a detached thread that ends the generation and
 * answers any stop request; publish_result sends the text and the idle state.
 */
#include "dictation/capture.h"

#include <cstdlib>
#include <thread>

#include "audio/audio.h"
#include "dictation/incremental.h"
#include "dictation/metering.h"
#include "util/log.h"
#include "util/millis.h"
#include "util/thread.h"

namespace voxmere::capture {
namespace {

using Clock = std::chrono::steady_clock;

using util::ms;

// The microphone capture as the dictation state holds it.
class MicCapture final : public state::DictationCapture {
 public:
  // Owns the capture handle so the dictation state can shut the microphone through the
  // DictationCapture interface.
  explicit MicCapture(audio::CaptureHandle handle) : handle_(std::move(handle)) {}
  void shutdown() override { handle_.shutdown(); }

 private:
  audio::CaptureHandle handle_;
};

}  // namespace

void start_recording(request::Request request, const std::filesystem::path& model_dir,
                     const std::shared_ptr<state::TranscriptionState>& state, const protocol::EventSender& events) {
  const auto refuse = [&](const TranscriptionError& error) { protocol::send_response_err(request.id, error); };
  if (state->recording_status() != state::RecordingStatus::Idle) {
    return refuse(TranscriptionError::busy("Recording already in progress"));
  }
  const auto& session = request.session_id;
  // partial_mode and session_id come together or not at all, and a session id must be non-empty
  // and at most kMaxSessionIdBytes bytes.
  if (request.partial_mode.has_value() != session.has_value() ||
      (session && (session->empty() || session->size() > kMaxSessionIdBytes))) {
    return refuse(TranscriptionError::model("Calendar partial mode requires a bounded sessionId"));
  }
  // Checked before the microphone is opened, so a refusal here starts no capture.
  if (!state->selected_model()) return refuse(TranscriptionError::model("no model selected"));

  auto buffer = std::make_shared<audio::SharedSampleBuffer>();
  auto started = audio::start_capture(state->selected_device(), buffer);
  if (!started) return refuse(started.error());
  auto capture = std::make_unique<MicCapture>(std::move(started->handle));
  // The spawner keeps the buffer and the capture's sample rate, so the worker it builds reads the
  // same samples at the rate they were captured.
  state::WorkerSpawner spawn = [buffer, rate = started->sample_rate, &model_dir](
                                   models::ModelId model, std::optional<state::PartialSink> sink)
      -> std::unique_ptr<state::DictationWorker> {
    return incremental::DictationHandle::spawn_with_preview(buffer, rate, model_dir, model, std::move(sink));
  };
  // Either way the result is the generation that the monitor watches and that a session's answer
  // reports.
  auto begun = session ? state->begin_preview(std::move(capture), spawn, *session, events)
                       : state->begin_recording(std::move(capture), spawn);
  if (!begun) return refuse(begun.error());

  spawn_monitor_thread(state, events, request.max_duration_secs, *begun);
  protocol::emit_recording_state(events, state::RecordingStatus::Recording);
  // A plain dictation is answered with null; a session gets its generation and sessionId back.
  if (!session) return protocol::send_response_ok(request.id, nullptr);
  protocol::send_response_ok(request.id, protocol::Json{{"generation", *begun}, {"sessionId", *session}});
}

void spawn_monitor_thread(std::shared_ptr<state::TranscriptionState> state, protocol::EventSender events,
                          std::optional<std::uint64_t> watchdog, std::uint64_t generation) {
  auto started = util::spawn_detached("speech-monitor", [state = std::move(state), events = std::move(events),
                                                         watchdog, generation] {
    for (;;) {
      std::this_thread::sleep_for(kMonitorTick);
      // A new generation or a status other than Recording means this dictation was stopped or
      // replaced, so the monitor just ends.
      if (state->generation() != generation) return;
      if (state->recording_status() != state::RecordingStatus::Recording) return;
      if (state->worker_failed()) {
        // The failure is kept for this generation and the monitor stops; the recording itself is
        // not stopped here.
        state->retain_worker_failure(generation);
        return;
      }
      if (watchdog) {
        auto elapsed = state->recording_elapsed();
        // Elapsed time is truncated to whole seconds, so a cap of 60 stops on the first tick at or
        // after 60 s.
        if (elapsed && static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count()) >=
                           *watchdog) {
          log_speech("watchdog: recording reached {}s cap, auto-stopping", *watchdog);
          finalize_recording(state, events, std::nullopt, generation, TextDelivery::Events);
          return;
        }
      }
      if (METERING_ENABLED.load()) {
        // Checked and queued under one lock: a stop taken in between would let the level follow its
        // "transcribing".
        const bool sent = state->while_recording(generation, [&] {
          protocol::send_event(events, protocol::Json{{"event", "audio-level"},
                                                      {"rms", static_cast<double>(audio::latest_rms())}});
        });
        // False means the generation was no longer recording, so no level was sent and the monitor
        // ends.
        if (!sent) return;
      }
    }
  });
  if (!started) util::exit_spawn_failed(started.error(), "monitor thread");
}

void finalize_recording(const std::shared_ptr<state::TranscriptionState>& state, const protocol::EventSender& events,
                        std::optional<std::string> request_id, std::optional<std::uint64_t> generation,
                        TextDelivery delivery) {
  // A calendar session takes its text in the stop response. A watchdog stop has no response to carry
  // it, so there the text still goes out as an event rather than being lost.
  if (request_id && state->capture_session()) delivery = TextDelivery::Response;
  const auto t0 = Clock::now();
  // With no generation any current capture is taken; when none is taken, only a stop request gets
  // an answer.
  auto taken = state->take_capture(generation);
  if (!taken) {
    if (request_id) protocol::send_response_err(*request_id, TranscriptionError::busy("not recording"));
    return;
  }
  protocol::emit_recording_state(events, state::RecordingStatus::Transcribing);

  std::function<Result<std::string>()> finisher;
  if (auto* live = std::get_if<state::LiveCapture>(&taken->finisher)) {
    // The microphone is shut and released before finishing, so no more audio is captured while the
    // worker finishes.
    live->capture->shutdown();
    live->capture.reset();
    // The worker moves into a shared_ptr because std::function needs a copyable callable and a
    // unique_ptr is not copyable.
    finisher = [worker = std::shared_ptr<state::DictationWorker>(std::move(live->worker))] { return worker->finish(); };
  } else {
    // Otherwise the state already held a result, and the finisher returns it unchanged.
    finisher = [result = std::move(std::get<state::RetainedResult>(taken->finisher).result)] { return result; };
  }
  // Measures only taking and shutting the capture; it is logged beside the full release-to-result
  // time.
  const auto capture_stop = Clock::now() - t0;

  const std::uint64_t generation_taken = taken->generation;
  // Responses this thread had sent when the body began: a body that throws after answering is not
  // answered twice.
  auto answered_before = std::make_shared<std::uint64_t>(0);
  auto started = util::spawn_detached(
      "",
      [state, events, request_id, capture_stop, t0, finisher = std::move(finisher), generation = generation_taken,
       delivery, answered_before] {
        *answered_before = protocol::responses_sent_by_this_thread();
        const Result<std::string> result = finisher();
        if (!result) log_speech("dictation failed kind={}", result.error().code);
        log_timing("capture_stop_ms={:.3f} release_to_result_ms={:.3f}", ms(capture_stop), ms(Clock::now() - t0));
        // When finish_generation returns false, a waiting stop request is answered as cancelled.
        if (!state->finish_generation(generation, events, result, delivery, request_id) && request_id) {
          protocol::send_response_err(*request_id, TranscriptionError::busy("recording cancelled"));
        }
      },
      // A body that threw still ends the dictation: the state returns to idle and the stop is answered.
      [state, events, request_id, generation = generation_taken, delivery, answered_before](const std::string& message) {
        const Result<std::string> failed =
            tl::make_unexpected(TranscriptionError::model(fmt::format("Dictation failed: {}", message)));
        // A changed count means the body already answered, so the handler passes no request id and
        // nothing is answered twice.
        const bool answered = protocol::responses_sent_by_this_thread() != *answered_before;
        const std::optional<std::string> answer_to = answered ? std::nullopt : request_id;
        if (!state->finish_generation(generation, events, failed, delivery, answer_to) && answer_to) {
          protocol::send_response_err(*answer_to, TranscriptionError::busy("recording cancelled"));
        }
      });
  if (!started) util::exit_spawn_failed(started.error());
}

void publish_result(const protocol::EventSender& events, const Result<std::string>& result, TextDelivery delivery,
                    const std::optional<SessionKeys>& session) {
  // Text goes out as an event only for a non-empty success not carried in a response; idle is sent
  // in every case, errors included.
  if (result && !result->empty() && delivery != TextDelivery::Response) {
    protocol::Json text{{"event", "text"}, {"text", *result}};
    if (session) {
      text["generation"] = session->generation;
      text["sessionId"] = session->session_id;
    }
    protocol::send_event(events, text);
  }
  protocol::emit_recording_state(events, state::RecordingStatus::Idle);
}

}  // namespace voxmere::capture
