#pragma once
// SIGTERM and SIGINT end the request loop the way end of input does. Their handler only writes the
// signal's number and the time it arrived into a pipe (async-signal-safe, nothing else); the request
// loop polls the pipe's reading end beside standard input and does the rest on its own thread.
//
// One request to end often comes as two signals at once (a terminal's Ctrl-C while the host also
// asks the process to end), so a signal only counts as a new request when it arrives after the
// meeting's finalize has begun and at least kRepeatGap after the first request to end.

#include <chrono>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace voxmere::stop_signals {

using Clock = std::chrono::steady_clock;

struct Arrival {
  int signal = 0;
  Clock::time_point at;  // when the handler ran
};

// Signals closer than this to the first request to end belong to it.
inline constexpr std::chrono::milliseconds kRepeatGap{1000};

// Installs the handler for both signals (once; later calls do nothing). Error: the system's text;
// the signals then keep their default action.
tl::expected<void, std::string> install();
// The descriptor that becomes readable when a stop signal has arrived; -1 before `install`.
int fd();
// The next stop signal that arrived, or none; never blocks.
std::optional<Arrival> take();
// "SIGTERM", "SIGINT", else "signal N".
std::string name(int signal);

// Whether `arrival` asks again to end, so that the wait for the meeting's finalize gives up:
// `finalize_began` is when that wait started, `first_request` when the first request to end came
// (the first signal's arrival, or the end of input when the input ended first).
bool asks_again(const Arrival& arrival, Clock::time_point finalize_began, Clock::time_point first_request);

}  // namespace voxmere::stop_signals
