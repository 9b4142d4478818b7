#pragma once
// The end of the request loop and the meeting recording. Whatever ends the loop (end of input, an
// unreadable line, SIGTERM, SIGINT), a meeting that is starting, recording or being stopped is
// finished first, so that its audio files and transcript are complete and a stop already sent gets
// its answer, and a recording that was cancelled is taken back from its folder first. Nothing else
// is waited for: dictation, downloads and imports end with the process.

#include <chrono>
#include <functional>
#include <memory>

#include "meeting/meeting.h"
#include "meeting/pipeline/pipeline.h"
#include "protocol/protocol.h"

namespace voxmere {

// The whole wait: the pipelines' finalize time-out, plus the captures' bounded shutdowns and joins
// and the writing of the audio files around it.
inline constexpr std::chrono::milliseconds kMeetingExitBound = meeting::pipeline::kFinalizeWait + std::chrono::seconds(15);

// Marks a meeting start or stop handed to a worker; taken on the request loop before the worker
// starts and kept by it until it has answered.
using MeetingWork = std::shared_ptr<void>;
MeetingWork begin_meeting_work();

// Called once the loop has ended: waits for meeting starts and stops still at work, then stops the
// recording that is still running as a stop request would (with its "finalizing" and final state
// events), then for the take-backs of cancelled recordings. Returns at once when there is nothing to finish; otherwise when it is done, when `bound`
// has passed, or when a stop signal asks again to end (stop_signals::asks_again; `first_request` is
// when the first request to end came).
void finish_meeting_before_exit(const std::shared_ptr<meeting::MeetingState>& meeting,
                                const protocol::EventSender& events,
                                std::chrono::steady_clock::time_point first_request,
                                std::chrono::milliseconds bound = kMeetingExitBound);

// How the wait for the work that finishes the meeting ended.
enum class ExitWait { Done, TimedOut, AskedAgain, NotStarted };

// Runs `work` on a thread of its own and waits until it has ended (returned or thrown), until
// `deadline`, or until a stop signal asks again to end.
ExitWait run_exit_work(std::function<void()> work, std::chrono::steady_clock::time_point deadline,
                       std::chrono::steady_clock::time_point first_request);

}  // namespace voxmere
