#include "video/video_records.h"

namespace vade::video {

std::string rtmp_tc_url(bool tls, std::string_view host, std::uint16_t port, std::string_view app) {
  std::string url = tls ? "rtmps://" : "rtmp://";
  url += host;
  url += ':';
  url += std::to_string(port);
  url += '/';
  url += app;
  return url;
}

std::uint32_t queue_fill_percent(std::uint64_t pending) {
  // Compared first so a huge count cannot overflow the product.
  if (pending >= kQueuePackets) return 100;
  return static_cast<std::uint32_t>(pending * 100 / kQueuePackets);
}

}  // namespace vade::video
