// The client side of RTMP's plain handshake: C0 and C1 together (version
// 3, eight zero bytes, 1528 random bytes), then S0, S1 and S2 read whole
// (the server's version is not examined), then C2, which echoes S1.
//
// Its bytes count in the connection's `taken`; its deadline is the
// caller's (the connection's limits).
//
// Thread rules: those of the RtmpConn (one thread); no state of its own.
#pragma once

#include <optional>
#include <string>

#include "video/rtmp/rtmp_conn.h"

namespace vade::video {

inline constexpr std::size_t kHandshakePart = 1536;

// Nothing, or "Handshake failed: {error}".
std::optional<std::string> rtmp_handshake(RtmpConn& conn);

}  // namespace vade::video
