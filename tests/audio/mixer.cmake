# Mixer, block mixer and mixer thread tests.
vade_test(audio_mixer_block_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_block_test.cpp
  LIBS vade_audio)
# Its own thread keeps the mixer's pace, so it claims four processors: on a
# small machine it runs alone.
vade_test(audio_mixer_thread_test LABEL unit CPUS 4
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_thread_test.cpp
  LIBS vade_audio)
# Starts its own PulseAudio server with a null sink (vade_test_pulse comes
# with the output device tests). It judges the sound card's timing, so it
# claims four processors: on a small machine it runs alone.
vade_test(audio_mixer_pulse_test LABEL peer CPUS 4
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_pulse_test.cpp
  LIBS vade_audio vade_test_pulse)
