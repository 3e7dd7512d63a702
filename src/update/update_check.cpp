/*
 * Fetches the update feed and then its detached signature over https, and hands the feed bytes to
 * read_offer only once the signature verifies against the feed key. Both requests share one
 * HttpRequest built by update_agent; only the url changes between them, and each gets a fresh time
 * query. Failures become sentences: transport errors and other error statuses say the server
 * couldn't be reached, a missing feed means nothing is published yet, and a missing or failing
 * signature gives kNotSignedText.
 */
#include "update/update_check.h"

#include <cstdlib>
#include <ctime>
#include <variant>

namespace vade::update {

namespace {

constexpr std::size_t kFeedLimit = 10 * 1024 * 1024;
// A Base64 signature is 88 characters; room for line ends around it.
constexpr std::size_t kSignatureLimit = 4096;
constexpr std::chrono::seconds kCheckReadTimeout{20};

// scheme://host[:port] of an address, without path, query or fragment.
std::string origin_of(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  const std::size_t end = address.find_first_of("/?#", scheme_end + 3);
  return std::string(address.substr(0, end));
}

std::string origin() {
  const char* set = std::getenv("VORELL_UPDATE_URL");
  if (set != nullptr && *set != '\0') return origin_of(set);
  return std::string(kUpdateOrigin);
}

std::string fresh(std::string address) {
  // The origin keeps no query and kFeedPath has none, so the appended "?t=" is the address's only
  // query.
  return address + "?t=" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

std::string unreachable(const std::string& description) {
  return "Couldn't reach the update server (" + description + ")";
}

std::string status_description(long status) { return "HTTP status " + std::to_string(status); }

}  // namespace

std::string feed_url() { return origin() + std::string(kFeedPath); }

std::string feed_folder() {
  const std::string url = feed_url();
  // kFeedPath always holds a "/", so rfind finds one. For a feed ending "/vorell/dj/latest.json"
  // the folder ends "/vorell/dj/", which is the prefix read_offer demands of package urls.
  return url.substr(0, url.rfind('/') + 1);
}

platform::HttpRequest update_agent(std::string_view running_version,
                                   std::chrono::seconds read_timeout) {
  platform::HttpRequest request;
  request.user_agent = "VORELL-Vade/" + std::string(running_version);
  request.connect_timeout = std::chrono::seconds(15);
  request.read_timeout = read_timeout;
  request.total_timeout = std::chrono::milliseconds(0);
  request.max_redirects = 5;
  request.https_only = true;
  return request;
}

OfferResult update_check_task(std::string_view running_version) {
  platform::HttpRequest request = update_agent(running_version, kCheckReadTimeout);
  request.url = fresh(feed_url());
  // One byte past kFeedLimit is asked for, so a feed of exactly kFeedLimit bytes passes while a
  // longer one fails the size check below.
  auto answer = platform::http_fetch(request, kFeedLimit + 1);
  if (auto* failure = std::get_if<platform::HttpFailure>(&answer)) {
    if (failure->kind == platform::HttpFailure::Kind::body) return platform::read_failure_text(*failure);
    return unreachable(failure->detail);
  }
  const platform::HttpResponse& feed = std::get<platform::HttpResponse>(answer);
  if (feed.head.status == 404) return std::string("No updates have been published yet.");
  if (feed.head.status >= 400) return unreachable(status_description(feed.head.status));
  if (feed.cut || feed.body.size() > kFeedLimit) return std::string("response too big for into_string");

  // Nothing of the feed is believed before its signature holds.
  request.url = fresh(feed_url() + ".sig");
  auto signed_answer = platform::http_fetch(request, kSignatureLimit);
  if (auto* failure = std::get_if<platform::HttpFailure>(&signed_answer)) {
    if (failure->kind == platform::HttpFailure::Kind::body) return platform::read_failure_text(*failure);
    return unreachable(failure->detail);
  }
  const platform::HttpResponse& signature = std::get<platform::HttpResponse>(signed_answer);
  // A 404 here is not an outage but an unsigned feed, so it falls through to the kNotSignedText
  // answer below rather than the unreachable one.
  if (signature.head.status >= 400 && signature.head.status != 404)
    return unreachable(status_description(signature.head.status));
  const auto key = feed_public_key();
  if (signature.head.status == 404 || signature.cut || !key ||
      !feed_signed_by(feed.body, signature.body, *key)) {
    return std::string(kNotSignedText);
  }
  return read_offer(feed.body, running_version, feed_folder());
}

}  // namespace vade::update
