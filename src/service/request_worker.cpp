#include "service/request_worker.h"

#include <exception>

#include <fmt/format.h>

#include "protocol/error.h"
#include "protocol/protocol.h"
#include "util/log.h"
#include "util/thread.h"

namespace voxmere {

void run_request_work(const std::string& request_id, const std::function<void()>& work) {
  std::uint64_t answered_before = protocol::responses_sent_by_this_thread();
  std::string failure;
  try {
    work();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log_speech("request worker failed: {}", failure);
  // The work may have answered before it threw; a second answer would break "one response each".
  if (protocol::responses_sent_by_this_thread() != answered_before) return;
  protocol::send_response_err(request_id, TranscriptionError::model(fmt::format("Request failed: {}", failure)));
}

void spawn_request_worker(const std::string& request_id, std::function<void()> work) {
  auto started = util::spawn_detached("", [request_id, work = std::move(work)] { run_request_work(request_id, work); });
  if (!started) {
    log_speech("failed to spawn request worker: {}", started.error());
    protocol::send_response_err(request_id,
                                TranscriptionError::model(fmt::format("failed to spawn thread: {}", started.error())));
  }
}

}  // namespace voxmere
