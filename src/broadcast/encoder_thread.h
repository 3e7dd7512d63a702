// The engine's encoder thread: the only consumer of program audio. It takes
// each program block, converts it to 16-bit once per channel mode, encodes
// it with every encoder slot, offers the MP3 bytes to the slot's output
// queues without waiting and hands the main slot's bytes to the archive
// recorder. When the engine stops it flushes the archive encoder, closes
// the archive file, publishes the final "off" status and closes the
// output queues.
//
// Thread rules: the thread owns everything it is given except `archive`
// (locked for one copy after every block) and `stop` (atomic). It waits on
// nothing but the program queue, at most 250 ms at a time.
#pragma once

#include <memory>
#include <vector>

#include "platform/locked.h"
#include "audio/sample_feeds.h"
#include "broadcast/archive_recorder.h"
#include "broadcast/encoder.h"
#include "broadcast/output_threads.h"

namespace vade::broadcast {

using SharedArchiveStatus = std::shared_ptr<platform::Locked<ArchiveStatus>>;

// What launch_engine hands to the encoder thread.
struct EncoderThreadParts {
  Recorder recorder;
  audio::ProgramReceiver receiver;
  std::vector<EncoderSlot> slots;  // the main (archive) slot first
  SharedArchiveStatus archive;
  StopFlag stop;
};

// Replaces the shared status with a copy of the recorder's.
void publish_archive_status(platform::Locked<ArchiveStatus>& archive, const Recorder& recorder);

// The thread body; returns when `stop` is set or the program queue closes.
void encoder_thread(EncoderThreadParts parts);

}  // namespace vade::broadcast
