#include "models/http_download.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/settings.h"

namespace voxmere::http {
namespace {

// libcurl's global state, set up once before the first handle (thread-safe in this libcurl).
bool global_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

tl::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::make_unexpected(fmt::format("cannot read CA file {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// With an extra CA configured, the trust store is the system bundle followed by that file (libcurl's
// in-memory bundle replaces the file bundle, so both go into it). Built once per process.
const tl::expected<std::string, std::string>& trust_bundle(CURL* handle) {
  static const tl::expected<std::string, std::string> bundle = [handle]() -> tl::expected<std::string, std::string> {
    std::string text;
    char* system_bundle = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &system_bundle) == CURLE_OK && system_bundle) {
      if (auto system = read_file(system_bundle)) text = std::move(*system);
    }
    auto extra = read_file(std::string(settings::extra_ca_file()));
    if (!extra) return extra;
    text.push_back('\n');
    text += *extra;
    return text;
  }();
  return bundle;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Calls `each` with every member of a comma-separated header field, trimmed.
template <typename Each>
void for_each_list_member(std::string_view field, Each each) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = field.find(',', start);
    each(trim(field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// The Content-Length fields of one header block, read as the one exact length they must declare:
// each field, and each member of a comma-separated list in one, plain decimal digits within the range
// libcurl frames a body by, and all of them equal. Anything else leaves the body's end unknown.
class DeclaredLength {
 public:
  void add(std::string_view field) {
    text_ += text_.empty() ? "" : ", ";
    text_ += field;
    for_each_list_member(field, [this](std::string_view member) { add_member(member); });
  }
  bool readable() const { return readable_; }
  std::optional<std::uint64_t> value() const { return value_; }
  // The fields as the response gave them.
  const std::string& text() const { return text_; }

 private:
  void add_member(std::string_view member) {
    bool digits = !member.empty() && member.find_first_not_of("0123456789") == std::string_view::npos;
    auto parsed = digits ? parse_number<std::uint64_t>(member) : std::nullopt;
    if (!parsed || *parsed > static_cast<std::uint64_t>(INT64_MAX) || (value_ && *value_ != *parsed)) {
      readable_ = false;
      return;
    }
    value_ = parsed;
  }

  bool readable_ = true;
  std::optional<std::uint64_t> value_;
  std::string text_;
};

// The codings of one header block's Content-Encoding (or Transfer-Encoding) fields, as given, and
// whether any of them is one other than those the body may come in as it stands.
class DeclaredCodings {
 public:
  explicit DeclaredCodings(std::initializer_list<std::string_view> plain) : plain_(plain) {}
  void add(std::string_view field) {
    text_ += text_.empty() ? "" : ", ";
    text_ += field;
    for_each_list_member(field, [this](std::string_view member) {
      if (!member.empty() &&
          std::none_of(plain_.begin(), plain_.end(), [&](std::string_view p) { return iequals(member, p); })) {
        encoded_ = true;
      }
    });
  }
  bool encoded() const { return encoded_; }
  const std::string& text() const { return text_; }

 private:
  std::vector<std::string_view> plain_;
  bool encoded_ = false;
  std::string text_;
};

// How the connection that the running transfer reads on this thread ended: with the peer's TLS
// close_notify, or with a bare end of its byte stream (a TCP close that anyone on the path can make).
// libcurl reads a connection to its end only for a body that nothing else frames, so a bare end seen
// while no length framed the body means the body may have been cut.
struct ConnectionEnd {
  bool close_notify = false;
  bool bare_end = false;
};
// Only these statuses carry the whole file in answer to a GET without Range.
bool whole_resource(long status) { return status == 200 || status == 203; }

// One GET in flight: follows the header blocks of every response (interim, redirects, final) and
// tells the sink about the final one before any body byte. A redirect ends its hop at the end of its
// header block: its body is never read, and the next hop is a new connection.
struct Transfer {
  Transfer(const std::string& get_url, ResponseSink& get_sink) : url(get_url), sink(get_sink) {}

  const std::string& url;
  ResponseSink& sink;
  long block_status = 0;
  bool block_has_location = false;
  std::string block_location;
  DeclaredLength block_length;
  DeclaredCodings block_content_coding{"identity"};
  DeclaredCodings block_transfer_coding{"identity", "chunked"};
  bool head_done = false;
  // The current hop's header block was a redirect to follow.
  bool redirect = false;
  // libcurl read bytes past the final body's length along with its end (and dropped them).
  bool excess = false;
  std::optional<TranscriptionError> failure;
  // The final response's framing, and what its body has brought so far.
  std::optional<std::uint64_t> declared;
  std::uint64_t body_bytes = 0;
  ConnectionEnd end;

  // The final response is known: check its status and framing, then hand it to the sink. False ends
  // the transfer.
  bool finish_head(long status, const DeclaredLength& length) {
    head_done = true;
    if (!whole_resource(status)) {
      failure = TranscriptionError::download(fmt::format("HTTP {} for {}", status_text(status), url));
      return false;
    }
    if (!length.readable()) {
      failure = TranscriptionError::download(fmt::format("Invalid Content-Length for {}: {}", url, length.text()));
      return false;
    }
    // A coded body is not the file: it is refused rather than stored (nothing here decodes it).
    for (auto [name, codings] : {std::pair{"Content-Encoding", &block_content_coding},
                                 std::pair{"Transfer-Encoding", &block_transfer_coding}}) {
      if (codings->encoded()) {
        failure = TranscriptionError::download(fmt::format("Unsupported {} {} for {}", name, codings->text(), url));
        return false;
      }
    }
    declared = length.value();
    end = ConnectionEnd{};  // an earlier hop's connection says nothing about this one
    if (auto accepted = sink.on_head(ResponseHead{status, length.value()}); !accepted) {
      failure = accepted.error();
      return false;
    }
    return true;
  }

  bool on_header_line(std::string_view line) {
    if (head_done) return true;  // trailers
    if (line.starts_with("HTTP/")) {
      auto space = line.find(' ');
      std::string_view code = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1, 3);
      block_status = parse_number<long>(code).value_or(0);
      block_has_location = false;
      block_location.clear();
      block_length = DeclaredLength{};
      block_content_coding = DeclaredCodings{"identity"};
      block_transfer_coding = DeclaredCodings{"identity", "chunked"};
      return true;
    }
    line = trim(line);
    if (line.empty()) {
      bool interim = block_status < 200;
      if (interim) return true;  // libcurl goes on to the next response
      if (block_status >= 300 && block_status <= 399 && block_has_location) {
        redirect = true;
        return false;  // the hop ends here; get() follows the Location
      }
      return finish_head(block_status, block_length);
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "location") && !value.empty() && !block_has_location) {
      block_has_location = true;
      block_location = value;
    }
    if (iequals(name, "content-length")) block_length.add(value);
    if (iequals(name, "content-encoding")) block_content_coding.add(value);
    if (iequals(name, "transfer-encoding")) block_transfer_coding.add(value);
    return true;
  }

  bool on_body(CURL* handle, const char* data, std::size_t size) {
    if (!head_done) {
      long status = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      if (!finish_head(status, block_length)) return false;
    }
    if (size == 0) return true;
    body_bytes += size;
    if (auto written = sink.on_body(std::span<const char>(data, size)); !written) {
      failure = written.error();
      return false;
    }
    return true;
  }
};

struct TransferContext {
  Transfer* transfer;
  CURL* handle;
};

std::size_t header_callback(char* buffer, std::size_t size, std::size_t count, void* user) {
  std::size_t n = size * count;
  auto* context = static_cast<TransferContext*>(user);
  return context->transfer->on_header_line(std::string_view(buffer, n)) ? n : 0;
}

// libcurl tells only in its running commentary that a read brought bytes past the body's length: a
// length short of what the server sent, whose file would be stored cut. It sees them only when they
// come in one read with bytes of the body (it never reads past a length otherwise); the rest of what
// follows a response is never read at all, its connection being closed.
int debug_callback(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* context = static_cast<TransferContext*>(user);
  if (context && type == CURLINFO_TEXT && std::string_view(data, size).starts_with("Excess found")) {
    context->transfer->excess = true;
  }
  return 0;
}

std::size_t write_callback(char* buffer, std::size_t size, std::size_t count, void* user) {
  std::size_t n = size * count;
  auto* context = static_cast<TransferContext*>(user);
  if (!context->transfer->on_body(context->handle, buffer, n)) return n == 0 ? CURL_WRITEFUNC_ERROR : 0;
  return n;
}

thread_local ConnectionEnd* t_connection_end = nullptr;

long watch_read(BIO* bio, int oper, const char*, std::size_t, int, long, int ret, std::size_t*) {
  if (!(oper & BIO_CB_RETURN)) return 1;
  if ((oper & ~BIO_CB_RETURN) == BIO_CB_READ && ret <= 0 && !BIO_should_retry(bio) && t_connection_end &&
      !t_connection_end->close_notify) {
    t_connection_end->bare_end = true;
  }
  return ret;
}

void note_tls_event(const SSL* ssl, int where, int ret) {
  // The read side of every connection is watched from its handshake on (a reused connection too).
  if (where & SSL_CB_HANDSHAKE_START) {
    if (BIO* rbio = SSL_get_rbio(ssl)) BIO_set_callback_ex(rbio, watch_read);
  }
  if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ) && (ret & 0xff) == SSL_AD_CLOSE_NOTIFY && t_connection_end) {
    t_connection_end->close_notify = true;
  }
}

CURLcode watch_tls_close(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ssl_ctx), note_tls_event);
  return CURLE_OK;
}

// The context watch_tls_close receives is OpenSSL's only when libcurl was built on OpenSSL.
bool tls_is_openssl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL/");
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// A body that arrived to its end: as long as it declared, or, with no length, ended by what framed it
// for libcurl (chunks) or by a TLS close that the peer made. The client speaks HTTP/1.1 only, so
// these are all the framings there are; which one libcurl used is read from what it did: the length
// it framed the body by, and whether it read the connection to a bare end.
Result<void> check_end(CURL* handle, const Transfer& transfer, bool tls_watched) {
  auto stream_error = [](std::string why) {
    return tl::make_unexpected(TranscriptionError::download(fmt::format("Stream error: {}", why)));
  };
  curl_off_t framed_length = -1;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &framed_length);
  std::optional<std::uint64_t> length = transfer.declared;
  if (!length && framed_length >= 0) length = static_cast<std::uint64_t>(framed_length);
  if (length) {
    if (transfer.excess) return stream_error(fmt::format("the body went on past its declared {} bytes", *length));
    if (transfer.body_bytes < *length) {
      return stream_error(fmt::format("the body ended after {} of {} bytes", transfer.body_bytes, *length));
    }
    if (transfer.body_bytes > *length) {
      return stream_error(fmt::format("the body went on past its declared {} bytes", *length));
    }
    return {};
  }
  if (tls_watched && transfer.end.bare_end && !transfer.end.close_notify) {
    return stream_error(
        fmt::format("the connection ended without TLS close_notify after {} bytes of a body with no length",
                    transfer.body_bytes));
  }
  return {};
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A Location resolved against the URL it came from; nullopt when it makes no URL.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Handle = std::unique_ptr<CURL, CurlDeleter>;

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool tls_watched = false;
  char error_text[CURL_ERROR_SIZE] = {};

  // A handle of its own for every hop of every GET, and so a connection of its own, closed with the
  // handle once the hop has been judged: what a server writes after a response (a stray or replayed
  // response, bytes past a length) can never be read as another one, and a server that ignores the
  // Connection header still works (its body ends at its length, and the client closes).
  tl::expected<Handle, std::string> make_handle() {
    Handle handle(curl_easy_init());
    CURL* h = handle.get();
    if (!h) return tl::make_unexpected(std::string("curl_easy_init failed"));
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, static_cast<long>(kReadBufferSize));
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    // No total time-out unless the caller set one: fail when less than the floor arrives for the
    // whole read time-out.
    set(CURLOPT_LOW_SPEED_LIMIT, options.min_rate);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.read_timeout.count()));
    set(CURLOPT_HEADERFUNCTION, header_callback);
    set(CURLOPT_WRITEFUNCTION, write_callback);
    // A body ends where its length says, also on a connection the server keeps open; HTTP/1.1 only,
    // so that a body without a length is framed by chunks or by the connection's end, which the
    // truncation check tells apart by what libcurl did.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_HTTPHEADER, headers.get());
    // The commentary goes to debug_callback only (nothing is written anywhere).
    set(CURLOPT_DEBUGFUNCTION, debug_callback);
    set(CURLOPT_VERBOSE, 1L);
    if (tls_watched) set(CURLOPT_SSL_CTX_FUNCTION, watch_tls_close);
    if (rc != CURLE_OK) return tl::make_unexpected(std::string(curl_easy_strerror(rc)));
    if (!settings::extra_ca_file().empty()) {
      const auto& bundle = trust_bundle(h);
      if (!bundle) return tl::make_unexpected(bundle.error());
      curl_blob blob{const_cast<char*>(bundle->data()), bundle->size(), CURL_BLOB_NOCOPY};
      if (CURLcode ca = curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob); ca != CURLE_OK) {
        return tl::make_unexpected(std::string(curl_easy_strerror(ca)));
      }
    }
    return handle;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::build(const ClientOptions& options) {
  auto failed = [](std::string_view why) {
    return tl::make_unexpected(TranscriptionError::download(fmt::format("Failed to build HTTP client: {}", why)));
  };
  if (!global_ready()) return failed("libcurl initialisation failed");
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // Only the file's own bytes (without Accept-Encoding a server may pick any coding), and no connection
  // kept for later.
  for (const char* header : {"Accept-Encoding: identity", "Connection: close"}) {
    curl_slist* list = curl_slist_append(impl->headers.get(), header);
    if (!list) return failed("out of memory");
    (void)impl->headers.release();
    impl->headers.reset(list);
  }
  impl->tls_watched = tls_is_openssl();
  // Every setting is tried once here, so that a GET finds none refused.
  if (auto probe = impl->make_handle(); !probe) return failed(probe.error());
  return Client(std::move(impl));
}

Result<void> Client::get(const std::string& url, ResponseSink& sink) {
  using Clock = std::chrono::steady_clock;
  const ClientOptions& options = impl_->options;
  const bool bounded = options.total_timeout.count() > 0;
  const auto deadline = Clock::now() + options.total_timeout;
  auto get_failed = [&](std::string_view why) {
    return tl::make_unexpected(TranscriptionError::download(fmt::format("GET {} failed: {}", url, why)));
  };
  Transfer transfer(url, sink);
  std::string hop_url = url;
  for (long redirects = 0;; ++redirects) {
    auto handle = impl_->make_handle();
    if (!handle) return get_failed(handle.error());
    CURL* h = handle->get();
    TransferContext context{&transfer, h};
    impl_->error_text[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, hop_url.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &context);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &context);
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return get_failed(fmt::format("Operation timed out after {} milliseconds", options.total_timeout.count()));
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    transfer.redirect = false;
    t_connection_end = &transfer.end;
    CURLcode rc = curl_easy_perform(h);
    t_connection_end = nullptr;

    if (transfer.failure) return tl::make_unexpected(*transfer.failure);
    if (transfer.redirect) {
      if (redirects == options.max_redirects) {
        return get_failed(fmt::format("Maximum ({}) redirects followed", options.max_redirects));
      }
      auto next = resolve_location(hop_url, transfer.block_location);
      if (!next) return get_failed(fmt::format("the redirect's Location is no URL: {}", transfer.block_location));
      hop_url = std::move(*next);
      continue;
    }
    if (rc != CURLE_OK) {
      std::string why = impl_->error_text[0] ? std::string(impl_->error_text) : std::string(curl_easy_strerror(rc));
      if (transfer.head_done) {
        return tl::make_unexpected(TranscriptionError::download(fmt::format("Stream error: {}", why)));
      }
      return get_failed(why);
    }
    if (!transfer.head_done) {
      // A response with neither body nor a header block that ended normally: judge it by its status.
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (!transfer.finish_head(status, transfer.block_length)) return tl::make_unexpected(*transfer.failure);
    }
    // Judged before the handle goes: closing the connection reads it once more.
    return check_end(h, transfer, impl_->tls_watched);
  }
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(long status) {
  std::string_view reason = reason_phrase(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

}  // namespace voxmere::http
