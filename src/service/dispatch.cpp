/*
 * Routes each parsed request to a handler by its type string and answers it on standard output.
 * handle_request scans kRoutes in order and wraps the request and the shared dictation and meeting
 * state in a Context of references. It runs the first matching handler on the calling thread and
 * answers an unmatched type with an error. Handlers either answer at once or check their inputs,
 * claim on the calling thread whatever must be ordered, and hand the slow part to a detached
 * worker that copies what it needs and answers later. Meeting handlers also emit
 * meeting-recording-state events around that work.
 */
#include "service/dispatch.h"

#include <atomic>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "audio/devices.h"
#include "dictation/capture.h"
#include "dictation/incremental.h"
#include "dictation/metering.h"
#include "engine/engine.h"
#include "meeting/folder/dir_claim.h"
#include "meeting/folder/recording_dir.h"
#include "meeting/postprocess/import.h"
#include "meeting/postprocess/postprocess.h"
#include "models/model_download.h"
#include "models/models.h"
#include "service/meeting_exit.h"
#include "service/request_worker.h"
#include "system_audio/permission.h"
#include "util/log.h"
#include "util/thread.h"

namespace voxmere {

// Process-wide switch, written by the set-audio-metering route with a plain store.
std::atomic<bool> METERING_ENABLED{false};

namespace {

using protocol::Json;
using models::ModelId;
namespace fs = std::filesystem;

// Success is answered with a JSON null result; failure carries the error's code and message.
void answer(std::string_view id, const Result<void>& result) {
  if (result) {
    protocol::send_response_ok(id, nullptr);
  } else {
    protocol::send_response_err(id, result.error());
  }
}

// Runs `work` on a new detached thread that answers the request whatever happens to it.
void spawn_worker(const std::string& request_id, std::function<void()> work,
                  std::function<void(const TranscriptionError&)> not_started = {}) {
  // not_started, when given, receives the error if the work does not run; the handlers here use it
  // only to undo a reservation and send state events.
  spawn_request_worker(request_id, std::move(work), std::move(not_started));
}

// The state event of a start or stop that failed; none for one that a cancel ended, whose "idle"
// was the recording's last state.
void emit_failed_state(const protocol::EventSender& events, const std::string& recording_id,
                       const TranscriptionError& error) {
  // A cancel has already emitted idle for the recording, so an error state now would follow that
  // last state.
  if (meeting::ended_by_cancel(error)) return;
  protocol::emit_meeting_recording_state(events, recording_id, "error", std::nullopt, error.message);
}

const char* const kMoonshineDownloadRefusal =
    "Moonshine Tiny requires the native Moonshine runtime before it can be downloaded.";
const char* const kMoonshineSelectRefusal =
    "Moonshine Tiny requires the native Moonshine runtime before it can be selected.";

// Every member is a reference into handle_request's frame, so a Context is valid only while the
// handler runs. Each worker lambda copies what it needs, such as the path, sender and id, instead
// of capturing the Context.
struct Context {
  request::Request& request;
  const fs::path& model_dir;
  const std::shared_ptr<state::TranscriptionState>& dictation;
  const std::shared_ptr<meeting::MeetingState>& meeting;
  const protocol::EventSender& events;

  const std::string& id() const { return request.id; }
  // Sends an error response for this request; the handlers return right after calling it.
  void refuse(const TranscriptionError& error) const { protocol::send_response_err(request.id, error); }
};

void handle_cancel(Context& c) {
  // Only the capture's current owner, named by sessionId and captureGeneration, may cancel; any
  // other caller is refused as busy.
  if (!c.dictation->owns_capture(c.request.session_id, c.request.capture_generation)) {
    return c.refuse(TranscriptionError::busy("Recording owner changed"));
  }
  c.dictation->finish();
  // The idle event is queued before the response, and the single output queue keeps that order on
  // the wire.
  protocol::emit_recording_state(c.events, state::RecordingStatus::Idle);
  protocol::send_response_ok(c.id(), nullptr);
}

void start_preload(Context& c, std::optional<ModelId> model) {
  // With no model chosen there is nothing to load, so the request is answered at once.
  if (!model) return protocol::send_response_ok(c.id(), nullptr);
  spawn_worker(c.id(), [model_dir = c.model_dir, model = *model, id = c.id()] {
    Result<void> result = engine::load_model(model_dir, model);
    // Voice-activity detection is prepared only for models other than MoonshineTinyEn, and a
    // failure there replaces a successful load as the answer.
    if (result && model != ModelId::MoonshineTinyEn) {
      auto vad = incremental::prepare_vad(model_dir);
      if (!vad) result = tl::make_unexpected(vad.error());
    }
    answer(id, result);
  });
}

void handle_list_models(Context& c) {
  bool moonshine = engine::moonshine_runtime_available();
  Json views = Json::array();
  for (ModelId id : models::kAllModels) {
    // Runtime availability affects only the MoonshineTinyEn entry; the others always count as
    // available.
    bool available = id == ModelId::MoonshineTinyEn ? moonshine : true;
    views.push_back(models::to_json(models::installed_status_with_availability(c.model_dir, id, available)));
  }
  protocol::send_response_ok(c.id(), Json{{"models", std::move(views)}});
}

void handle_delete_model(Context& c) {
  if (!c.request.model_id) return c.refuse(TranscriptionError::model("modelId is required"));
  ModelId id = *c.request.model_id;
  // The download claim stays in scope across the unload and the delete. When it cannot be held, a
  // download of the same model is taken to be running, and the delete is refused.
  models::DownloadClaim files(c.model_dir, id);
  if (!files.held()) {
    return c.refuse(TranscriptionError::busy(fmt::format("Model {} is already downloading", models::wire_name(id))));
  }
  // The engine drops the model before its files are deleted, and the dictation state then clears
  // it.
  if (auto unloaded = engine::unload_model(id); !unloaded) return c.refuse(unloaded.error());
  c.dictation->clear_model(id);
  answer(c.id(), models::delete_model(c.model_dir, id));
}

void handle_download_model(Context& c) {
  // The checks run in this order, so a missing modelId passes the first two and is refused by the
  // third. Comparing the empty optional with a model gives false.
  if (c.request.model_id == ModelId::MoonshineTinyEn && !engine::moonshine_runtime_available()) {
    return c.refuse(TranscriptionError::not_loaded(kMoonshineDownloadRefusal));
  }
  if (c.request.model_id && !models::digests_configured(*c.request.model_id)) {
    return c.refuse(models::missing_digests_error(*c.request.model_id));
  }
  if (!c.request.model_id) return c.refuse(TranscriptionError::model("modelId is required"));
  // The worker gets its own copy of the event sender for the download, and the answer comes only
  // when download_model returns.
  spawn_worker(c.id(), [model_dir = c.model_dir, model = *c.request.model_id, events = c.events, id = c.id()] {
    answer(id, models::download_model(model_dir, model, events));
  });
}

// The checks shared by "set-selected-model" and "set-meeting-model"; the chosen model when they pass.
std::optional<ModelId> checked_selection(Context& c) {
  if (c.request.model_id == ModelId::MoonshineTinyEn && !engine::moonshine_runtime_available()) {
    c.refuse(TranscriptionError::not_loaded(kMoonshineSelectRefusal));
    return std::nullopt;
  }
  if (c.request.model_id && !models::digests_configured(*c.request.model_id)) {
    c.refuse(models::missing_digests_error(*c.request.model_id));
    return std::nullopt;
  }
  if (!c.request.model_id) {
    c.refuse(TranscriptionError::model("modelId is required"));
    return std::nullopt;
  }
  // A model counts as chosen only when its installed state is "ready". Availability is passed as
  // true because the runtime check has already run above.
  if (models::installed_status_with_availability(c.model_dir, *c.request.model_id, true).state != "ready") {
    c.refuse(TranscriptionError::not_loaded("Download the model before selecting it"));
    return std::nullopt;
  }
  return c.request.model_id;
}

void handle_set_selected_model(Context& c) {
  auto model = checked_selection(c);
  if (!model) return;
  // State and engine both learn the model before the response, but the load runs on a detached
  // thread. The response does not wait for it, and a failed load or spawn is only logged.
  c.dictation->set_selected_model(*model);
  engine::set_interactive_model(*model);
  auto started = util::spawn_detached("", [model_dir = c.model_dir, model = *model] {
    if (auto loaded = engine::load_model(model_dir, model); !loaded) {
      log_speech("Dictation warmup failed: {}", loaded.error().message);
    }
  });
  if (!started) log_speech("failed to spawn dictation warm-up: {}", started.error());
  protocol::send_response_ok(c.id(), nullptr);
}

void handle_set_meeting_model(Context& c) {
  auto model = checked_selection(c);
  if (!model) return;
  c.dictation->set_meeting_model(*model);
  protocol::send_response_ok(c.id(), nullptr);
}

void handle_list_input_devices(Context& c) {
  auto devices = audio::list_input_devices();
  if (!devices) return c.refuse(devices.error());
  Json list = Json::array();
  for (const auto& device : *devices) list.push_back(audio::to_json(device));
  protocol::send_response_ok(c.id(), Json{{"devices", std::move(list)}});
}

void handle_start_meeting(Context& c) {
  const auto& r = c.request;
  // All three are required; keepAudio set to false still counts as given.
  if (!r.recording_id || !r.dir || !r.keep_audio) {
    return c.refuse(TranscriptionError::model("recordingId, dir, and keepAudio are required"));
  }
  auto dir = meeting::checked_recording_dir("dir", *r.dir, TranscriptionError::model);
  if (!dir) return c.refuse(dir.error());
  auto model = c.dictation->meeting_model();
  if (!model) return c.refuse(TranscriptionError::model("no model selected"));
  // An inputDevice in the request overrides the device selected for dictation.
  auto device = r.input_device ? r.input_device : c.dictation->selected_device();
  meeting::StartOptions options{*r.recording_id, *dir, *r.keep_audio, *model, device, c.model_dir};
  // The start is reserved on the calling thread before any worker exists, so requests that follow
  // are checked against it in the order written. The reservation then travels inside options.
  auto reserved = c.meeting->reserve_start(*r.recording_id, *dir);
  if (!reserved) return c.refuse(reserved.error());
  options.reservation = *reserved;
  spawn_worker(
      c.id(),
      [options = std::move(options), meeting = c.meeting, events = c.events, id = c.id(),
       work = begin_meeting_work()]() mutable {
        // The id is copied out first because options is moved into start_recording_reserved.
        std::string recording_id = options.recording_id;
        auto started = meeting->start_recording_reserved(std::move(options), events);
        if (started) {
          // On success, the recording event, carrying the system-audio value returned by the
          // start, precedes the ok response.
          protocol::emit_meeting_recording_state(events, recording_id, "recording", *started);
          protocol::send_response_ok(id, nullptr);
        } else {
          emit_failed_state(events, recording_id, started.error());
          protocol::send_response_err(id, started.error());
        }
      },
      [meeting = c.meeting, events = c.events, recording_id = *r.recording_id,
       reservation = *reserved](const TranscriptionError& error) {
        // If the worker never ran, it frees the reservation taken above and reports the failed
        // start.
        meeting->release_unstarted(recording_id, reservation);
        emit_failed_state(events, recording_id, error);
      });
}

void handle_stop_meeting(Context& c) {
  if (!c.request.recording_id) return c.refuse(TranscriptionError::model("recordingId is required"));
  std::string recording_id = *c.request.recording_id;
  // finalizing is emitted on the calling thread before the worker starts, so the host hears it
  // before any event from the stop itself.
  protocol::emit_meeting_recording_state(c.events, recording_id, "finalizing");
  spawn_worker(
      c.id(),
      [recording_id, meeting = c.meeting, events = c.events, id = c.id(), work = begin_meeting_work()] {
        auto stopped = meeting->stop_recording(recording_id, events);
        if (!stopped) {
          emit_failed_state(events, recording_id, stopped.error());
          return protocol::send_response_err(id, stopped.error());
        }
        // While transcription is still pending, no idle is sent here; otherwise idle precedes the
        // response.
        if (!stopped->pending_transcription) protocol::emit_meeting_recording_state(events, recording_id, "idle");
        protocol::send_response_ok(id, Json{{"audioPaths", stopped->audio_paths},
                                            {"pendingTranscription", stopped->pending_transcription},
                                            {"transcriptEmpty", stopped->transcript_empty},
                                            {"transcriptPath", stopped->transcript_path}});
      },
      // The stop never ran, so "finalizing" was not true: the recording goes on, which the host hears
      // again; a stop of an id that is not recording ends as a failed stop does.
      [recording_id, meeting = c.meeting, events = c.events](const TranscriptionError& error) {
        if (auto system_audio = meeting->recording_system_audio(recording_id)) {
          protocol::emit_meeting_recording_state(events, recording_id, "recording", *system_audio);
        } else {
          emit_failed_state(events, recording_id, error);
        }
      });
}

void handle_cancel_meeting(Context& c) {
  if (!c.request.recording_id) return c.refuse(TranscriptionError::model("recordingId is required"));
  // The cancel runs on the calling thread; on success idle is emitted before the ok response.
  auto cancelled = c.meeting->cancel_recording(*c.request.recording_id);
  if (!cancelled) return c.refuse(cancelled.error());
  protocol::emit_meeting_recording_state(c.events, *c.request.recording_id, "idle");
  protocol::send_response_ok(c.id(), nullptr);
}

void handle_retry_microphone(Context& c) {
  if (!c.request.recording_id) return c.refuse(TranscriptionError::model("recordingId is required"));
  spawn_worker(c.id(), [recording_id = *c.request.recording_id, meeting = c.meeting, id = c.id()] {
    answer(id, meeting->retry_microphone(recording_id));
  });
}

void handle_rearm(Context& c) {
  if (!c.request.recording_id) return c.refuse(TranscriptionError::model("recordingId is required"));
  // Answered on the calling thread from the meeting state's result.
  answer(c.id(), c.meeting->rearm_capture(*c.request.recording_id));
}

void handle_import(Context& c) {
  const auto& r = c.request;
  if (!r.recording_id || !r.dir || !r.source_path) {
    // Missing fields and bad paths are reported as audio errors here, where the start and
    // retranscribe requests use model errors.
    return c.refuse(TranscriptionError::audio("recordingId, dir and sourcePath are required"));
  }
  auto dir = meeting::checked_recording_dir("dir", *r.dir, TranscriptionError::audio);
  if (!dir) return c.refuse(dir.error());
  auto source = meeting::checked_path_field("sourcePath", *r.source_path, TranscriptionError::audio);
  if (!source) return c.refuse(source.error());
  auto model = c.dictation->meeting_model();
  if (!model) {
    return c.refuse(TranscriptionError::no_model("Select and download a recording model in Dictation settings first"));
  }
  // Claimed here on the loop, so that an import and a meeting start written together are ordered as
  // written and the second one is refused.
  auto claim = meeting::DirClaim::acquire(*dir);
  if (!claim) return c.refuse(claim.error());
  // The claim is held through a shared pointer so the lambda stays copyable, as std::function
  // needs. The worker then moves the claim itself into import_recording.
  spawn_worker(c.id(), [source = *source, dir = *dir, recording_id = *r.recording_id, model_dir = c.model_dir,
                        model = *model, events = c.events, id = c.id(),
                        claim = std::make_shared<meeting::DirClaim>(std::move(*claim))] {
    auto imported = meeting::import::import_recording(source, dir, recording_id, model_dir, model, events,
                                                      std::move(*claim));
    if (!imported) return protocol::send_response_err(id, imported.error());
    protocol::send_response_ok(id, Json{{"durationMs", imported->duration_ms},
                                        {"transcriptEmpty", imported->transcript_empty},
                                        {"transcriptPath", imported->transcript_path}});
  });
}

void handle_prime_permission(Context& c) {
  spawn_worker(c.id(), [id = c.id()] {
    auto status = system_audio::prime_permission();
    if (!status) return protocol::send_response_err(id, status.error());
    // Status 0 reads granted, 1 denied, and any other value unsupported.
    const char* text = *status == 0 ? "granted" : (*status == 1 ? "denied" : "unsupported");
    protocol::send_response_ok(id, Json{{"status", text}});
  });
}

void handle_retranscribe(Context& c) {
  const auto& r = c.request;
  if (!r.recording_id || !r.dir) return c.refuse(TranscriptionError::model("recordingId and dir are required"));
  auto dir = meeting::checked_recording_dir("dir", *r.dir, TranscriptionError::model);
  if (!dir) return c.refuse(dir.error());
  auto model = c.dictation->meeting_model();
  if (!model) return c.refuse(TranscriptionError::no_model("no model selected"));
  // Claimed on the calling thread for the same ordering as an import.
  auto claim = meeting::DirClaim::acquire(*dir);
  if (!claim) return c.refuse(claim.error());
  spawn_worker(c.id(), [dir = *dir, recording_id = *r.recording_id, model_dir = c.model_dir, model = *model,
                        events = c.events, id = c.id(), claim = std::make_shared<meeting::DirClaim>(std::move(*claim))] {
    auto done = meeting::postprocess::retranscribe_claimed(dir, recording_id, model_dir, model, events, claim->folder());
    // The claim is released once retranscription returns, success or not, before the response is
    // queued.
    claim->release();
    if (!done) return protocol::send_response_err(id, done.error());
    Json result{{"transcriptEmpty", done->transcript_empty}, {"transcriptPath", done->transcript_path}};
    // skippedSegments appears only when some segments were skipped.
    if (!done->skipped_segments.empty()) result["skippedSegments"] = done->skipped_segments;
    protocol::send_response_ok(id, result);
  });
}

void handle_stop_recording(Context& c) {
  // Same ownership check as cancel. delivery is Events when the request left it out, since Request
  // defaults it so.
  if (!c.dictation->owns_capture(c.request.session_id, c.request.capture_generation)) {
    return c.refuse(TranscriptionError::busy("Recording owner changed"));
  }
  capture::finalize_recording(c.dictation, c.events, c.id(), std::nullopt, c.request.delivery);
}

using Handler = void (*)(Context&);

struct Route {
  std::string_view type;
  Handler handler;
};

// Matched by a linear scan in this order, and handled_request_types lists the types in the same
// order.
const Route kRoutes[] = {
    {"cancel", handle_cancel},
    {"preload", [](Context& c) { start_preload(c, c.dictation->selected_model()); }},
    {"get-state",
     [](Context& c) { protocol::send_response_ok(c.id(), std::string(state::to_wire(c.dictation->recording_status()))); }},
    {"list-models", handle_list_models},
    {"delete-model", handle_delete_model},
    {"download-model", handle_download_model},
    {"start-recording",
     [](Context& c) { capture::start_recording(std::move(c.request), c.model_dir, c.dictation, c.events); }},
    {"stop-recording", handle_stop_recording},
    {"preload-meeting", [](Context& c) { start_preload(c, c.dictation->meeting_model()); }},
    {"set-input-device",
     [](Context& c) {
       // An absent deviceId is passed on as an empty optional.
       c.dictation->set_selected_device(c.request.device_id);
       protocol::send_response_ok(c.id(), nullptr);
     }},
    {"set-meeting-model", handle_set_meeting_model},
    {"list-input-devices", handle_list_input_devices},
    {"set-selected-model", handle_set_selected_model},
    {"set-audio-metering",
     [](Context& c) {
       // An absent or null enabled turns metering off.
       METERING_ENABLED.store(c.request.enabled.value_or(false));
       protocol::send_response_ok(c.id(), nullptr);
     }},
    {"set-meeting-detection",
     [](Context& c) { answer(c.id(), c.meeting->set_detection_enabled(c.request.enabled.value_or(false), c.events)); }},
    {"rearm-meeting-capture", handle_rearm},
    {"start-meeting-recording", handle_start_meeting},
    {"stop-meeting-recording", handle_stop_meeting},
    {"cancel-meeting-recording", handle_cancel_meeting},
    {"retry-meeting-microphone", handle_retry_microphone},
    {"import-meeting-recording", handle_import},
    {"prime-system-audio-permission", handle_prime_permission},
    {"retranscribe-meeting-recording", handle_retranscribe},
};

}  // namespace

// The request is taken by value and lives for the whole handler call, so start-recording can move
// it on. A Context is built only for a matching route.
void handle_request(request::Request request, const std::filesystem::path& model_dir,
                    const std::shared_ptr<state::TranscriptionState>& dictation,
                    const std::shared_ptr<meeting::MeetingState>& meeting, const protocol::EventSender& events) {
  for (const Route& route : kRoutes) {
    if (route.type == request.type) {
      Context context{request, model_dir, dictation, meeting, events};
      route.handler(context);
      return;
    }
  }
  // An unknown type gets a model error naming it, e.g. Unknown request type: ping.
  protocol::send_response_err(request.id,
                              TranscriptionError::model(fmt::format("Unknown request type: {}", request.type)));
}

// Each entry views a string literal in kRoutes, so the views stay valid for the whole run.
std::vector<std::string_view> handled_request_types() {
  std::vector<std::string_view> types;
  for (const Route& route : kRoutes) types.push_back(route.type);
  return types;
}

}  // namespace voxmere
