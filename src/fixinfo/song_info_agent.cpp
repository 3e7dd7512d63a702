#include "fixinfo/song_info_agent.h"

#include <utility>

namespace vade::fixinfo {

platform::HttpRequest song_info_agent(std::string url, std::chrono::milliseconds total) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.user_agent = "VORELL-Vade";
  request.connect_timeout = std::chrono::seconds(30);
  // The whole-exchange limit is the one that counts; a stalled read ends
  // with it.
  request.read_timeout = total;
  request.total_timeout = total;
  request.max_redirects = 5;
  request.https_only = true;
  // An error status is the answer; its body is never read.
  request.error_head_only = true;
  return request;
}

}  // namespace vade::fixinfo
