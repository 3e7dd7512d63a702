#include "video/rtmp/rtmp_conn.h"

namespace vade::video {

std::optional<RtmpFailure> RtmpConn::read_exact(std::span<std::uint8_t> into) {
  std::size_t have = 0;
  if (!into.empty() && pushed_back) {
    into[0] = *pushed_back;
    pushed_back.reset();
    have = 1;
  }
  while (have < into.size()) {
    RtmpRead got = read_some(into.subspan(have));
    if (got.failure) return got.failure;
    if (got.count == 0 || got.count > into.size() - have) {
      // A stream that answers nothing without a failure would spin here.
      return RtmpFailure{RtmpFailure::Kind::failed, "The connection gave no data"};
    }
    have += got.count;
  }
  return std::nullopt;
}

}  // namespace vade::video
