// One exchange of the song-info card's commands: a GET through
// song_info_agent, its reply read as one JSON value, every failure told
// apart by one sentence of the exchange's family:
//   no reply (name look-up, connection, TLS, time-out, more than five
//   redirects, a redirect to http)     -> the family's unreachable text
//   status 400 or above (body not read) -> the family's status text
//   a read error while the body arrives -> the read error's own sentence
//   a body that is not JSON (also one cut at `limit`) -> the family's
//                                          bad-reply text
//
// Thread rules: no state and no lock; fetch_json blocks its caller (a
// worker of the pool) for at most the exchange's time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <variant>

#include "json/value.h"

namespace vade::fixinfo {

enum class Family {
  zmi,    // zmi_search
  music,  // itunes_search, album_details
};

struct Exchange {
  std::string url;
  std::chrono::milliseconds timeout;  // the whole exchange
  std::size_t limit;                  // the most body bytes read
  Family family;
};

// The reply's JSON value, or the failure sentence.
using Fetched = std::variant<json::Value, std::string>;

Fetched fetch_json(const Exchange& exchange);

std::string unreachable_text(Family family);
std::string status_text(Family family, long status);
std::string bad_reply_text(Family family);

}  // namespace vade::fixinfo
