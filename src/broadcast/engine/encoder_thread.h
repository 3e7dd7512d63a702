// The engine's encoder thread: the only consumer of program audio. It takes
// each program block, converts it to 16-bit once per channel mode, encodes
// it with every encoder slot, and offers the MP3 bytes to the slot's output
// queues and the main slot's bytes, stamped with the time, to the archive
// queue, all without waiting. When the engine stops it flushes the archive
// encoder, hands the tail to the archive queue and closes every queue.
//
// Thread rules: the thread owns everything it is given except `stop`
// (atomic). It waits on nothing but the program queue, at most 250 ms at a
// time.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/locked.h"
#include "audio/mixer/sample_feeds.h"
#include "broadcast/archive/archive_thread.h"
#include "broadcast/engine/encoder.h"
#include "broadcast/stream/output_threads.h"

namespace vade::broadcast {

// What launch_engine hands to the encoder thread.
struct EncoderThreadParts {
  audio::ProgramReceiver receiver;
  std::vector<EncoderSlot> slots;  // the main (archive) slot first
  std::optional<ArchiveFeed> archive;  // none while archiving is off
  StopFlag stop;
};

// The thread body; returns when `stop` is set or the program queue closes.
void encoder_thread(EncoderThreadParts parts);

}  // namespace vade::broadcast
