# Deck A's sound on a PulseAudio null sink while deck B is sought far into
# a one-hour file (the mixer's real loop; vade_test_pulse comes with the
# output device tests).
vade_test(audio_seek_pulse_test LABEL peer REALTIME
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/seek_pulse_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fixtures.cpp
  LIBS vade_audio vade_media vade_test_pulse)
