# Mixer, block mixer and mixer thread tests.
vade_test(audio_mixer_block_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_block_test.cpp
  LIBS vade_audio)
vade_test(audio_mixer_thread_test LABEL unit PACED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_thread_test.cpp
  LIBS vade_audio)
# Starts its own PulseAudio server with a null sink (vade_test_pulse comes
# with the output device tests).
vade_test(audio_mixer_pulse_test LABEL peer PACED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_pulse_test.cpp
  LIBS vade_audio vade_test_pulse)
