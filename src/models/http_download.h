#pragma once
// HTTPS GET of model files over libcurl: one easy handle per download, bodies handed on in pieces of
// at most kReadBufferSize bytes, a stall limit per wait and per read (and a total deadline only where the
// caller sets one: a large file may take an hour), redirects followed only to https, certificate and
// host verification always on. Every hop of a GET has a connection of its own, closed after it; a
// redirect is followed as soon as its headers are in (its body is never read); and every request asks
// for the file's own bytes (no content coding).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/error.h"

namespace voxmere::http {

// Largest body piece handed to a sink: libcurl's receive buffer. Large, so that a fast server is
// read in few calls and written in few system calls (8 KiB pieces ran at about half of curl's speed).
inline constexpr std::size_t kReadBufferSize = 512 * 1024;

struct ClientOptions {
  // Time allowed to open the connection, TLS included.
  std::chrono::seconds connect_timeout{30};
  // A response that brings less than min_rate bytes a second (libcurl's average over its last
  // seconds) for this long, while awaited or while its body is read, fails.
  std::chrono::seconds read_timeout{30};
  long min_rate = 1;
  long max_redirects = 10;
  // When non-zero, the whole GET (every connect, every response's headers, the final body) ends
  // within this time.
  std::chrono::milliseconds total_timeout{0};
};

struct ResponseHead {
  long status = 0;
  // The one length the response declared; a response whose Content-Length fields cannot be read as
  // one exact length never reaches a sink.
  std::optional<std::uint64_t> content_length;
};

// Receives one successful response. An error returned here ends the transfer and is returned by get().
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Once, for a 200 or 203 response, before its first body piece.
  virtual Result<void> on_head(const ResponseHead& head) = 0;
  // Each piece of the body in order, at most kReadBufferSize bytes.
  virtual Result<void> on_body(std::span<const char> piece) = 0;
};

class Client {
 public:
  // Error: "downloadError" "Failed to build HTTP client: {}".
  static Result<Client> build(const ClientOptions& options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // GETs `url` into `sink`, following up to max_redirects redirects to https URLs. Errors
  // ("downloadError" unless the sink's own): "GET {} failed: {}" when no final response arrived (too
  // many redirects included), "HTTP {} for {}" for a final status other than 200 and 203 (no Range is sent, so
  // a 206 or any other 2xx does not carry the whole file), "Invalid Content-Length for {}: {}" when the
  // response's lengths are not one exact length ("GET {} failed: {}" for the negative or empty ones
  // that libcurl refuses itself), "Unsupported Content-Encoding {} for {}" (and Transfer-Encoding) for a
  // body in a coding other than identity, "Stream error: {}" when the body could not be read to its end
  // (a body shorter than its declared length, and a TLS connection cut without its close on a body that
  // only the close ends, included). A body ends at its length, also on a connection left open; the
  // connection is then closed, so nothing a server sends after a response is ever read as the next one.
  Result<void> get(const std::string& url, ResponseSink& sink);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code; empty for a code without one.
std::string_view reason_phrase(long status);
// The code followed by its reason phrase when it has one: "404 Not Found".
std::string status_text(long status);

}  // namespace voxmere::http
