// The HTTPS layer against a real loopback TLS server: status and reason texts, redirects, lengths,
// short bodies, stalls, codings, total bounds and certificate checks.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "fixtures/https_server.h"
#include "models/http_download.h"

namespace voxmere::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

#define REQUIRE_TEST_SETTINGS() \
  if (!VOXMERE_TEST_SETTINGS_ON) GTEST_SKIP() << "needs the build with VOXMERE_TEST_SETTINGS=ON"

struct Collector final : http::ResponseSink {
  std::optional<http::ResponseHead> head;
  std::string body;
  std::size_t largest_piece = 0;
  int heads = 0;
  std::optional<std::size_t> fail_after;  // fail once the body reaches this size

  Result<void> on_head(const http::ResponseHead& h) override {
    ++heads;
    head = h;
    return {};
  }
  Result<void> on_body(std::span<const char> piece) override {
    EXPECT_TRUE(head.has_value()) << "body before head";
    largest_piece = std::max(largest_piece, piece.size());
    body.append(piece.data(), piece.size());
    if (fail_after && body.size() >= *fail_after) return tl::make_unexpected(TranscriptionError::download("sink says no"));
    return {};
  }
};

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_SETTINGS();
    server = std::make_unique<HttpsServer>(0);
    server->put("/data.bin", pattern_bytes(100000, 7));
  }
  std::string url(const std::string& path) const { return server->base() + path; }
  Result<void> get(const std::string& path, Collector& sink, http::ClientOptions options = {}) {
    auto client = http::Client::build(options);
    if (!client) return tl::make_unexpected(client.error());
    return client->get(url(path), sink);
  }
  std::unique_ptr<HttpsServer> server;
};

TEST(ReasonPhrase, StandardCodesCarryTheirPhrase) {
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(403), "403 Forbidden");
  EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http::status_text(302), "302 Found");
  EXPECT_EQ(http::status_text(599), "599");
}

TEST_F(HttpClient, StreamsTheBodyInPiecesOfAtMostTheReadBufferWithItsLength) {
  Collector sink;
  ASSERT_TRUE(get("/data.bin", sink));
  EXPECT_EQ(sink.heads, 1);
  EXPECT_EQ(sink.head->status, 200);
  EXPECT_EQ(sink.head->content_length, 100000u);
  EXPECT_EQ(sink.body, pattern_bytes(100000, 7));
  EXPECT_LE(sink.largest_piece, http::kReadBufferSize);
}

TEST_F(HttpClient, BodyWithoutLengthEndsAtClose) {
  server->set_rule("/data.bin", {{"no_length", true}});
  Collector sink;
  ASSERT_TRUE(get("/data.bin", sink));
  EXPECT_EQ(sink.head->content_length, std::nullopt);
  EXPECT_EQ(sink.body.size(), 100000u);
}

// Framings that are whole although they are not a single plain length: repeated equal lengths, and
// chunks, whose last one ends the body even when the connection is then cut without close_notify.
TEST_F(HttpClient, EqualRepeatedLengthsAndChunksFrameAWholeBody) {
  server->put("/chunked.bin", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* path;
    std::string head;
    std::string body;
  } cases[] = {
      {"/data.bin", ok + "Content-Length: 100000, 100000\r\n\r\n", pattern_bytes(100000, 7)},
      {"/data.bin", ok + "Content-Length: 100000\r\ncontent-length: 100000\r\n\r\n", pattern_bytes(100000, 7)},
      {"/chunked.bin", ok + "Transfer-Encoding: chunked\r\n\r\n", "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    server->set_rule(c.path, {{"raw", c.head}, {"end", "cut"}});
    Collector sink;
    auto result = get(c.path, sink);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(sink.body, c.body);
  }
}

TEST_F(HttpClient, StatusOutside2xxNamesCodeReasonAndUrl) {
  server->set_rule("/gone", {{"status", 410}});
  for (auto [path, text] : {std::pair{"/missing.bin", "404 Not Found"}, std::pair{"/gone", "410 Gone"}}) {
    Collector sink;
    auto result = get(path, sink);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TranscriptionError::download(fmt::format("HTTP {} for {}", text, url(path))));
    EXPECT_EQ(sink.heads, 0) << "the sink never sees a failed response";
  }
}

TEST_F(HttpClient, FollowsHttpsRedirectsUpToTen) {
  // A chain of ten redirects arrives; eleven is one too many.
  for (int i = 0; i < 11; ++i) {
    server->set_rule("/hop" + std::to_string(i), {{"redirect", url(i == 10 ? "/data.bin" : "/hop" + std::to_string(i + 1))}});
  }
  Collector ten;
  ASSERT_TRUE(get("/hop1", ten));
  EXPECT_EQ(ten.body.size(), 100000u);
  EXPECT_EQ(ten.heads, 1);

  Collector eleven;
  auto result = get("/hop0", eleven);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "downloadError");
  EXPECT_TRUE(result.error().message.starts_with("GET " + url("/hop0") + " failed: ")) << result.error().message;
  EXPECT_EQ(eleven.heads, 0);
}

TEST_F(HttpClient, RedirectToPlainHttpIsRefused) {
  server->set_rule("/down", {{"redirect", "http://127.0.0.1:" + std::to_string(server->port()) + "/data.bin"}});
  Collector sink;
  auto result = get("/down", sink);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("GET " + url("/down") + " failed: ")) << result.error().message;
  EXPECT_EQ(server->requests(), std::vector<std::string>{"/down"});
  EXPECT_EQ(sink.heads, 0);
}

TEST_F(HttpClient, ShortBodyIsAStreamErrorNotASuccess) {
  server->set_rule("/data.bin", {{"truncate", 30000}});
  Collector sink;
  auto result = get("/data.bin", sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "downloadError");
  EXPECT_TRUE(result.error().message.starts_with("Stream error: ")) << result.error().message;
  EXPECT_EQ(sink.heads, 1);
  EXPECT_EQ(sink.body.size(), 30000u);
}

TEST_F(HttpClient, StalledBodyFailsAfterTheReadTimeoutButASlowOneDoesNot) {
  http::ClientOptions options;
  options.read_timeout = 2s;
  // Data keeps coming for longer than the read time-out in total: no deadline applies.
  server->set_rule("/data.bin", {{"chunk", 20000}, {"delay", 0.7}});
  Collector slow;
  ASSERT_TRUE(get("/data.bin", slow, options));
  EXPECT_EQ(slow.body.size(), 100000u);

  server->set_rule("/data.bin", {{"stall_after", 10000}, {"stall", 30}});
  Collector stalled;
  auto started = std::chrono::steady_clock::now();
  auto result = get("/data.bin", stalled, options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("Stream error: ")) << result.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(HttpClient, HostNameMustMatchTheCertificate) {
  // The server's certificate names 127.0.0.1 only; "localhost" reaches the same server but fails.
  auto client = http::Client::build();
  ASSERT_TRUE(client);
  Collector sink;
  std::string other = "https://localhost:" + std::to_string(server->port()) + "/data.bin";
  auto result = client->get(other, sink);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("GET " + other + " failed: ")) << result.error().message;
  EXPECT_EQ(sink.heads, 0);
}

TEST_F(HttpClient, PlainHttpUrlIsRefusedWithoutARequest) {
  auto client = http::Client::build();
  ASSERT_TRUE(client);
  Collector sink;
  std::string plain = "http://127.0.0.1:" + std::to_string(server->port()) + "/data.bin";
  auto result = client->get(plain, sink);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("GET " + plain + " failed: ")) << result.error().message;
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(HttpClient, SinkErrorEndsTheTransferAndIsReturned) {
  Collector sink;
  sink.fail_after = 1;
  auto result = get("/data.bin", sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TranscriptionError::download("sink says no"));
  EXPECT_LE(sink.body.size(), http::kReadBufferSize);
}

TEST_F(HttpClient, OneClientServesSeveralRequests) {
  server->put("/other.bin", pattern_bytes(5000, 9));
  auto client = http::Client::build();
  ASSERT_TRUE(client);
  Collector a, b, c;
  ASSERT_TRUE(client->get(url("/data.bin"), a));
  auto missing = client->get(url("/nothing"), b);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(client->get(url("/other.bin"), c));
  EXPECT_EQ(a.body.size(), 100000u);
  EXPECT_EQ(c.body, pattern_bytes(5000, 9));
}

// Each GET reads a connection of its own: what a server that keeps its connection open writes after
// a response (a stray response, bytes past a length) is never read as the next GET's answer. Bytes past
// the length that come in one read with the body make the body a lie (its file would be stored cut).
TEST_F(HttpClient, WhatFollowsAResponseOnItsConnectionIsNeverTheNextOnesAnswer) {
  const std::string first_bytes = pattern_bytes(3000, 12);
  const std::string next = pattern_bytes(3000, 11);
  server->put("/first.bin", first_bytes);
  server->put("/next.bin", next);
  server->set_rule("/next.bin", {{"keep_open", true}});
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'x');
  for (const bool past : {false, true}) {
    SCOPED_TRACE(past ? "bytes past the length" : "stray response");
    json rule{{"raw", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", past ? 2990 : 3000)},
              {"keep_open", true}};
    if (!past) rule["replay"] = stray;
    server->set_rule("/first.bin", rule);
    auto client = http::Client::build();
    ASSERT_TRUE(client);
    Collector first, second;
    auto answered = client->get(url("/first.bin"), first);
    if (past) {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error(), TranscriptionError::download("Stream error: the body went on past its declared 2990 bytes"));
    } else {
      ASSERT_TRUE(answered) << answered.error().message;
      EXPECT_EQ(first.body, first_bytes);
    }
    answered = client->get(url("/next.bin"), second);
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(second.body, next);
  }
}

// A body in a content coding is refused before the sink sees a byte, naming the coding.
TEST_F(HttpClient, OnlyTheIdentityCodingIsAccepted) {
  struct Row {
    const char* head;
    const char* encode;
    std::string message;  // "{url}" is the URL
  };
  const std::vector<Row> rows = {
      {"Content-Encoding: gzip\r\nContent-Length: {length}\r\n", "gzip", "Unsupported Content-Encoding gzip for {url}"},
      {"Content-Encoding: deflate\r\nContent-Length: {length}\r\n", "deflate",
       "Unsupported Content-Encoding deflate for {url}"},
      {"Content-Encoding: identity\r\ncontent-encoding: gzip\r\nContent-Length: {length}\r\n", "gzip",
       "Unsupported Content-Encoding identity, gzip for {url}"},
      {"Transfer-Encoding: gzip, chunked\r\n", "gzip", "Unsupported Transfer-Encoding gzip, chunked for {url}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.head);
    server->set_rule("/data.bin", {{"raw", std::string("HTTP/1.1 200 OK\r\n") + row.head + "\r\n"}, {"encode", row.encode}});
    Collector sink;
    auto result = get("/data.bin", sink);
    ASSERT_FALSE(result);
    std::string message = row.message;
    message.replace(message.find("{url}"), 5, url("/data.bin"));
    EXPECT_EQ(result.error(), TranscriptionError::download(message));
    EXPECT_EQ(sink.heads, 0);
  }
  // Identity named as such is the file as it stands.
  server->set_rule("/data.bin", {{"raw", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 100000\r\n\r\n"}});
  Collector plain;
  ASSERT_TRUE(get("/data.bin", plain));
  EXPECT_EQ(plain.body, pattern_bytes(100000, 7));
}

// A redirect is followed as soon as its headers are in: a body that never ends does not hold it. A
// final body that never ends fails on the total bound while it stays above the speed floor.
TEST_F(HttpClient, RedirectBodiesAreNotReadAndTheTotalBoundEndsAnEndlessBody) {
  http::ClientOptions options;
  options.read_timeout = 2s;
  options.min_rate = 1000;
  options.total_timeout = 4s;
  server->set_rule("/moved", {{"redirect", url("/data.bin")}, {"endless", 20000}});
  Collector followed;
  auto result = get("/moved", followed, options);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(followed.body, pattern_bytes(100000, 7));
  EXPECT_EQ(server->requests(), (std::vector<std::string>{"/moved", "/data.bin"}));

  server->set_rule("/data.bin", {{"endless", 20000}});
  Collector endless;
  result = get("/moved", endless, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "downloadError");
  EXPECT_TRUE(result.error().message.starts_with("Stream error: Operation timed out after ")) << result.error().message;
  EXPECT_EQ(endless.heads, 1);
}

}  // namespace
}  // namespace voxmere::testing
