#include "service/request_worker.h"

#include <cstdint>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "protocol/error.h"
#include "protocol/protocol.h"
#include "util/log.h"
#include "util/thread.h"

namespace voxmere {

namespace {

// The one answer of a request whose work threw, unless the work had answered before it threw (a second
// answer would break "one response each").
void answer_failed_work(const std::string& request_id, std::uint64_t answered_before, const std::string& failure) {
  log_speech("request worker failed: {}", failure);
  if (protocol::responses_sent_by_this_thread() != answered_before) return;
  protocol::send_response_err(request_id, TranscriptionError::model(fmt::format("Request failed: {}", failure)));
}

}  // namespace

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
  answer_failed_work(request_id, answered_before, failure);
}

void spawn_request_worker(const std::string& request_id, std::function<void()> work,
                          std::function<void(const TranscriptionError&)> not_started) {
  // The thread helper catches what escapes the work and hands it to the failure report, on this thread.
  auto answered_before = std::make_shared<std::uint64_t>(0);
  auto started = util::spawn_detached(
      "",
      [answered_before, work = std::move(work)] {
        *answered_before = protocol::responses_sent_by_this_thread();
        work();
      },
      [request_id, answered_before](const std::string& failure) {
        answer_failed_work(request_id, *answered_before, failure);
      });
  if (!started) {
    log_speech("failed to spawn request worker: {}", started.error());
    const auto error = TranscriptionError::model(fmt::format("failed to spawn thread: {}", started.error()));
    if (not_started) not_started(error);
    protocol::send_response_err(request_id, error);
  }
}

}  // namespace voxmere
