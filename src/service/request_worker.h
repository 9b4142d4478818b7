#pragma once
// The detached thread that finishes a request off the request loop. Whatever happens in it, the
// request gets its one response: a failure to start the thread or an exception escaping the work is
// answered with an error naming it.

#include <functional>
#include <string>

#include "protocol/error.h"

namespace voxmere {

// `not_started` runs when the thread cannot be made, before the error is answered: it gives back what
// the request had taken for the work (a reservation, say) and sends the events that go with the error.
void spawn_request_worker(const std::string& request_id, std::function<void()> work,
                          std::function<void(const TranscriptionError&)> not_started = {});

// Runs `work` here with the same guarantee (the body of the worker thread).
void run_request_work(const std::string& request_id, const std::function<void()>& work);

}  // namespace voxmere
