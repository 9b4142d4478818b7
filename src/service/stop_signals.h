#pragma once
// SIGTERM and SIGINT end the request loop the way end of input does. Their handler only writes the
// signal's number into a pipe (the one thing it does, and async-signal-safe); the request loop polls
// the pipe's reading end beside standard input and does the rest on its own thread.

#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace voxmere::stop_signals {

// Installs the handler for both signals (once; later calls do nothing). Error: the system's text;
// the signals then keep their default action.
tl::expected<void, std::string> install();
// The descriptor that becomes readable when a stop signal has arrived; -1 before `install`.
int fd();
// The next stop signal that arrived, or none; never blocks.
std::optional<int> take();
// "SIGTERM", "SIGINT", else "signal N".
std::string name(int signal);

}  // namespace voxmere::stop_signals
