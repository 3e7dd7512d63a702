/*
 * Runs one GET for the song-info commands and maps every outcome to either a parsed JSON value or
 * one user-facing sentence. The sentence is chosen by the exchange's family.
 */
#include "fixinfo/song_info_fetch.h"

#include "fixinfo/song_info_agent.h"
#include "platform/http_client.h"

namespace vade::fixinfo {

std::string unreachable_text(Family family) {
  return family == Family::zmi ? "Can't reach Zembo Music Info right now (check the internet)"
                               : "Can't reach the music service right now (check the internet)";
}

std::string status_text(Family family, long status) {
  if (family == Family::zmi) {
    // For ZMI only 429 has its own sentence; for the music family, 403 and 429 both read as a rate
    // limit.
    if (status == 429) return "ZMI daily limit reached \u2014 try again tomorrow";
    return "ZMI answered with error " + std::to_string(status);
  }
  if (status == 403 || status == 429) return "Too many searches for now \u2014 try again in a minute";
  return "The music service answered with error " + std::to_string(status);
}

std::string bad_reply_text(Family family) {
  return family == Family::zmi ? "ZMI sent something unexpected"
                               : "The music service sent something unexpected";
}

Fetched fetch_json(const Exchange& exchange) {
  auto result = platform::http_fetch(song_info_agent(exchange.url, exchange.timeout), exchange.limit);
  if (const auto* failure = std::get_if<platform::HttpFailure>(&result)) {
    // A read error during the body keeps the platform's own sentence, and every other failure
    // reads as unreachable.
    if (failure->kind == platform::HttpFailure::Kind::body) {
      return platform::read_failure_text(*failure);
    }
    return unreachable_text(exchange.family);
  }
  const auto& response = std::get<platform::HttpResponse>(result);
  // For example, status 404 in the music family gives "The music service answered with error 404",
  // and the body is not parsed.
  if (response.head.status >= 400) return status_text(exchange.family, response.head.status);
  try {
    return json::parse(response.body);
  } catch (const json::ParseError&) {
    return bad_reply_text(exchange.family);
  }
}

}  // namespace vade::fixinfo
