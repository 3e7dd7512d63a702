// libFuzzer target for the transport stream demuxer.
//
// The audio taken out is never more than the input, and the input cut into
// two pieces at a packet boundary (chosen by its first byte) gives the same
// audio as in one piece, since the state carries across. A broken property
// aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "broadcast/relay/ts_demux.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "ts_demux_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vade::broadcast;
  const std::string_view piece(reinterpret_cast<const char*>(data), size);
  (void)looks_like_ts(piece);

  TsState whole_state;
  std::string whole;
  demux_ts(piece, whole_state, whole);
  if (whole.size() > size) fault("more audio than input");

  const std::size_t packets = size / kTsPacketSize;
  const std::size_t cut = packets == 0 ? 0 : (data[0] % (packets + 1)) * kTsPacketSize;
  TsState split_state;
  std::string split;
  demux_ts(piece.substr(0, cut), split_state, split);
  demux_ts(piece.substr(cut), split_state, split);
  if (split != whole) fault("a piece cut at a packet boundary gives other audio");
  return 0;
}
