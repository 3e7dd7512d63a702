# Deck A's sound on a PulseAudio null sink while deck B is sought far into
# a one-hour file (the mixer's real loop; vade_test_pulse comes with the
# output device tests). It judges the sound card's timing over all the seeks,
# so it claims four processors: a starved parallel run would make gaps that
# are not the fault it looks for.
vade_test(audio_seek_pulse_test LABEL peer CPUS 4
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/seek_pulse_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media vade_test_pulse)
