// The program's one HTTP client (http and https), over libcurl.
//
// Certificates are always verified (a test supplies its own authority
// through libcurl's standard CA variables, CURL_CA_BUNDLE or SSL_CERT_FILE).
// Redirects are followed by the client only to http and https, at most
// `max_redirects` of them, and the number followed is reported, so callers
// can count them against their own hop limits. Nothing here reads a proxy
// or a netrc file from the environment.
//
// A request may carry a stop flag: once it turns true the transfer ends
// within a second (a fetch or an open fails with `stopped`, a stream's
// read answers -ECANCELED), whatever the server sends meanwhile. The read
// time-out restarts with every byte, so a server that drips bytes is ended
// only by the stop flag, the overall time-out or a stream's deadline.
//
// A request may carry an address check: it sees the numeric address of
// every connection before it is opened (each redirect hop, each address a
// name resolves to), so a name that resolves, or redirects, somewhere the
// caller forbids is refused on the address actually used. A refused
// connection is never opened; when none is left the request fails as a
// connect failure with `address_refused` set.
//
// Thread rules: every call blocks its caller for at most the time-outs it
// was given, or until its stop flag turns true; objects are used by one
// thread at a time. The stop flag may be set from any thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/byte_source.h"

namespace vade::platform {

// An absolute http or https address in its normal written form, or
// nothing when the text does not parse as one (any other scheme included).
std::optional<std::string> normal_web_address(std::string_view text);

struct HttpRequest {
  std::string url;
  // Extra request headers, sent as given (name, value).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent = "VORELL-Vade";
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait for the next byte of the answer.
  std::chrono::milliseconds read_timeout{20000};
  // Longest time for the whole exchange, sending to the last byte; 0: none.
  std::chrono::milliseconds total_timeout{0};
  // 0: a redirect is not followed but answered as it came.
  long max_redirects = 5;
  // Only https, for the address and every redirect (an http hop is a
  // connect failure).
  bool https_only = false;
  // "POST" with `body` when set; GET otherwise.
  std::optional<std::string> post_body;
  // When set and true, the transfer ends within a second. Must outlive
  // the transfer (a stream's too).
  const std::atomic<bool>* stop = nullptr;
  // http_fetch only: an answer with status 400 or above ends at its head;
  // its body is not read (the response's body stays empty).
  bool error_head_only = false;
  // When set, asked before every connection is opened, on the calling
  // thread; false refuses that address.
  std::function<bool(const sockaddr& address)> allow_address;
};

// The answer's head, after any redirects the client followed.
struct HttpHead {
  long status = 0;
  // Header names in lower case, values trimmed, in the order received
  // (only the last answer's headers).
  std::vector<std::pair<std::string, std::string>> headers;
  long redirects = 0;        // redirects the client followed
  std::string final_url;     // the address that answered

  // The first header with this lower-case name.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpFailure {
  enum class Kind {
    connect,  // no connection, TLS failure, resolve failure, too many redirects
    body,     // the connection broke or timed out while the body was read
  };
  Kind kind = Kind::connect;
  std::string detail;  // libcurl's own words, for logs and tests
  // More redirects came than `max_redirects` allowed (kind is connect).
  bool too_many_redirects = false;
  // The request's stop flag ended it.
  bool stopped = false;
  // A time-out ended it (the read time-out or the whole-exchange one).
  bool timed_out = false;
  // The address check refused a connection on the way.
  bool address_refused = false;
};

// A body failure as one sentence for the user ("The reply broke off while
// it was read (...)."), e.g. the time-out striking while the body arrives.
std::string read_failure_text(const HttpFailure& failure);

// A whole answer: its head and at most `limit` bytes of its body (the rest
// is not read). Error statuses are answers too: the caller decides.
struct HttpResponse {
  HttpHead head;
  std::string body;
  bool cut = false;  // the body went on beyond the limit
};

std::variant<HttpResponse, HttpFailure> http_fetch(const HttpRequest& request, std::size_t limit);

// A streamed answer: the head is read before this returns, the body is read
// as the caller asks for it. read() answers 0 at the end of the body and a
// negative errno value when it breaks (-EIO, -ETIMEDOUT; -ECANCELED once
// the stop flag is set).
class HttpStream : public ByteSource {
 public:
  virtual const HttpHead& head() const = 0;
  // The rest of the body must have come by `deadline`: a read still
  // waiting then answers -ETIMEDOUT.
  virtual void finish_by(std::chrono::steady_clock::time_point deadline) = 0;
};

std::variant<std::unique_ptr<HttpStream>, HttpFailure> http_open_stream(const HttpRequest& request);

}  // namespace vade::platform
