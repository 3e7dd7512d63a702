// Real-time scheduling for the audio threads, so a busy machine cannot
// starve them and tear gaps into the sound.
//
// A thread asks for itself once, when it starts, never from a loop that
// keeps time. The desktop's real-time service on the system bus
// (org.freedesktop.RealtimeKit1) is asked first; it wants RLIMIT_RTTIME
// set, so the process's limit is lowered to what the service allows (an
// audio thread that runs that long without sleeping is ended by the
// kernel). Where the service is not there or refuses, the thread is moved
// to SCHED_FIFO directly, which RLIMIT_RTPRIO or privilege may allow.
// Either way threads and processes a real-time thread starts begin at
// normal priority (SCHED_RESET_ON_FORK). Where neither is granted the
// thread runs on at normal priority, and the process says so in one line
// on standard error, the first time only.
//
// A real-time thread that may work long without sleeping (a reader seeking
// far into a long file decodes for tens of milliseconds) calls
// rest_if_running_long where such work passes often.
//
// Thread rules: any thread may call; asks are taken one at a time under
// one process-wide lock. An ask may wait on the system bus, up to
// kRealtimeAskTimeout per exchange; once the service failed it is not
// asked again in this process. rest_if_running_long looks only at the
// calling thread.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace vade::platform {

inline constexpr std::chrono::milliseconds kRealtimeAskTimeout{2000};

// Who the thread is. The priorities sit below a sound server's own
// (PulseAudio's threads run at 5), so the server runs first: the device
// thread has the shortest deadline, the mixer keeps 90 ms ahead of it and
// the readers seconds ahead of the mixer.
enum class AudioThread { device = 4, mixer = 3, reader = 2 };

enum class RealtimeGrant { service, fifo, none };

// Asks for real-time scheduling of the calling thread.
RealtimeGrant make_this_thread_realtime(AudioThread role);

// On a thread this made real-time that has run kRealtimeRunBeforeRest of
// processor time since it last rested here, sleeps a moment: any sleep
// starts the kernel's count against RLIMIT_RTTIME afresh. Nothing on other
// threads.
inline constexpr std::chrono::milliseconds kRealtimeRunBeforeRest{20};
void rest_if_running_long();

}  // namespace vade::platform
