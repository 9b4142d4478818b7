/*
 * Queries a libpulse server synchronously from the calling thread. open creates a private main
 * loop and context, connects without spawning a server, and runs the loop until the context is
 * ready or the deadline passes. Each query sends one libpulse request whose callback fills an
 * accumulator on the query's stack and sets its done flag. finish then runs the same loop through
 * run_until until that flag is set, and cancels the request if the wait fails. Error texts come
 * from the context's errno, with a timeout or unknown-error text when nothing is recorded there.
 */
#include "audio/pulse_client.h"

#include <pulse/pulseaudio.h>

#include <charconv>

namespace voxmere::audio::pulse {
namespace {

using Clock = std::chrono::steady_clock;

// FAILED and TERMINATED are final states, so no callback can arrive after them and waiting on
// would only run into the deadline.
bool context_dead(pa_context* context) {
  auto state = pa_context_get_state(context);
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

// Accepts only text that is entirely a decimal number: "1234" gives 1234, while "12ab", " 12", a
// value too large for long, or a null pointer from an absent property give none.
std::optional<long> parse_pid(const char* text) {
  if (!text) return std::nullopt;
  long value = 0;
  std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  // ec catches overflow and text that does not start with a digit; the end check rejects trailing
  // characters.
  if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return value;
}

}  // namespace

tl::expected<std::unique_ptr<Connection>, std::string> Connection::open(std::string_view client_name,
                                                                        std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so the wait for READY is bounded by the whole timeout given to
  // open.
  auto deadline = Clock::now() + timeout;
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_mainloop_new();
  // On early returns the unique_ptr destroys the half-built object; the destructor skips members
  // that are still null.
  if (!c->loop_) return tl::make_unexpected(std::string("cannot create a main loop"));
  pa_proplist* props = pa_proplist_new();
  // string_view need not be null-terminated, so a std::string copy supplies the C string.
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, std::string(client_name).c_str());
  c->context_ = pa_context_new_with_proplist(pa_mainloop_get_api(c->loop_), std::string(client_name).c_str(), props);
  pa_proplist_free(props);
  if (!c->context_) return tl::make_unexpected(std::string("cannot create a context"));
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return tl::make_unexpected(c->error_text());
  }
  // Besides a timeout, run_until stops early when the state turns FAILED or TERMINATED, for
  // example on a refused connection.
  bool ready = c->run_until([&] { return pa_context_get_state(c->context_) == PA_CONTEXT_READY; }, deadline);
  if (!ready) return tl::make_unexpected(c->error_text());
  return c;
}

// The context is disconnected and released before the loop it was created on is freed.
Connection::~Connection() {
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

bool Connection::alive() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

// A dead context or a recorded errno gives the server's own text; only when neither holds is a
// failed wait put down to the deadline.
std::string Connection::error_text() const {
  if (context_ && context_dead(context_)) return pa_strerror(pa_context_errno(context_));
  if (context_ && pa_context_errno(context_) != PA_OK) return pa_strerror(pa_context_errno(context_));
  return pa_strerror(PA_ERR_TIMEOUT);
}

// A list the server broke off is not a timeout, so the fallback here is the unknown-error text.
std::string Connection::list_error_text() const {
  if (context_ && pa_context_errno(context_) != PA_OK) return pa_strerror(pa_context_errno(context_));
  return pa_strerror(PA_ERR_UNKNOWN);
}

// done is tested before each pass, so a condition that already holds returns true without touching
// the loop.
bool Connection::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done()) {
    if (context_dead(context_)) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    // Splitting an iteration into prepare, poll and dispatch lets the poll timeout be the time
    // left, in microseconds; the clamp keeps it at least 1, since a negative timeout waits without
    // limit.
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::max<long long>(left, 1))) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    if (pa_mainloop_dispatch(loop_) < 0) return false;
  }
  return true;
}

// Waits for one operation whose callback raises `done`; cancels it on failure.
bool Connection::finish(pa_operation* op, const bool& done, Clock::time_point deadline) {
  // A null operation means the request could not be sent, so there is nothing to wait for.
  if (!op) return false;
  bool ok = run_until([&] { return done; }, deadline);
  // Cancelling keeps the callback from firing later into an accumulator that lives on the caller's
  // stack and is gone once the query returns.
  if (!ok) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

tl::expected<std::vector<SourceEntry>, std::string> Connection::sources(std::chrono::milliseconds timeout) {
  // Passed to the callback as its user pointer; done ends the wait in finish, and failed marks a
  // list cut short.
  struct Acc {
    std::vector<SourceEntry> entries;
    bool done = false;
    bool failed = false;
  } acc;
  pa_operation* op = pa_context_get_source_info_list(
      context_,
      [](pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* a = static_cast<Acc*>(user);
        // A negative end marks a list the server broke off: what came so far is not the whole list.
        if (eol) {
          a->failed = eol < 0;
          a->done = true;
          return;
        }
        SourceEntry e;
        e.index = info->index;
        // Missing names become empty strings rather than null pointers.
        e.name = info->name ? info->name : "";
        e.description = info->description ? info->description : "";
        e.rate = info->sample_spec.rate;
        e.channels = info->sample_spec.channels;
        // A source with a sink index is that sink's monitor.
        e.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        a->entries.push_back(std::move(e));
      },
      &acc);
  // A timeout or dead context is reported first; a list that ended with a negative eol is reported
  // next, so partial entries are never returned.
  if (!finish(op, acc.done, Clock::now() + timeout)) return tl::make_unexpected(error_text());
  if (acc.failed) return tl::make_unexpected(list_error_text());
  return std::move(acc.entries);
}

tl::expected<std::string, std::string> Connection::default_source_name(std::chrono::milliseconds timeout) {
  struct Acc {
    std::string name;
    bool done = false;
  } acc;
  pa_operation* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* a = static_cast<Acc*>(user);
        // When info is null or has no default source, done is still set and an empty name is
        // returned as success.
        if (info && info->default_source_name) a->name = info->default_source_name;
        a->done = true;
      },
      &acc);
  if (!finish(op, acc.done, Clock::now() + timeout)) return tl::make_unexpected(error_text());
  return acc.name;
}

tl::expected<std::vector<SourceOutputEntry>, std::string> Connection::source_outputs(std::chrono::milliseconds timeout) {
  struct Acc {
    std::vector<SourceOutputEntry> entries;
    bool done = false;
    bool failed = false;
  } acc;
  pa_operation* op = pa_context_get_source_output_info_list(
      context_,
      [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
        auto* a = static_cast<Acc*>(user);
        // A negative end marks a list the server broke off: what came so far is not the whole list.
        if (eol) {
          a->failed = eol < 0;
          a->done = true;
          return;
        }
        SourceOutputEntry e;
        e.index = info->index;
        e.source = info->source;
        // Streams with no client are left with an empty optional.
        if (info->client != PA_INVALID_INDEX) e.client = info->client;
        e.corked = info->corked != 0;
        // pa_proplist_gets yields null when the property is absent, which parse_pid turns into
        // none.
        e.process_id = parse_pid(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
        a->entries.push_back(std::move(e));
      },
      &acc);
  if (!finish(op, acc.done, Clock::now() + timeout)) return tl::make_unexpected(error_text());
  if (acc.failed) return tl::make_unexpected(list_error_text());
  return std::move(acc.entries);
}

}  // namespace voxmere::audio::pulse
