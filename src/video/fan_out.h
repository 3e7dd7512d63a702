// The order guard and the fan-out of the page's packets to every
// destination of the running output.
//
// The guard keeps each timeline moving forward: a sound frame older than
// the last one is dropped; a picture frame older than the last one is
// dropped and the picture then waits for a key frame; configurations always
// pass. Equal timestamps pass.
//
// The fan-out gives every destination its own entry (a copy of a
// configuration's bytes, another reference to a frame's payload). A
// destination that cannot keep up loses picture frames, counted in its
// dropped, and takes pictures again from the next key frame; sound and
// configurations wait for room, but at most room_wait, so a stuck sender
// never freezes the event loop: after that the packet is dropped and
// counted like a picture, and the destination waits for a key frame; until
// its queue takes a packet again, its sound and configurations are offered
// without waiting, so a stall costs the event loop one wait, not one per
// packet. A destination whose sender has ended just lets its entries go.
//
// Lock rules: call it holding the program's video slot, so no stop or start
// lands between a run's packets; the guard's own lock is let go before the
// first queue is offered anything.
#pragma once

#include <chrono>

#include "video/video_output.h"
#include "video/video_records.h"

namespace vade::video {

// How long a sound or configuration packet waits for room in one queue.
inline constexpr std::chrono::milliseconds kRoomWait{200};

// Applies the order guard to `packet`, updating `order`; false: discard it.
bool pass_order_guard(PacketOrder& order, const VideoPacket& packet);

// The guard, then the offer to every output in list order.
void send_video_packet(VadeVideo& video, VideoPacket packet,
                       std::chrono::milliseconds room_wait = kRoomWait);

}  // namespace vade::video
