# The AutoDJ step on a simulated clock over real decks and WAV files.
vade_test(audio_autodj_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/autodj_step_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media)
vade_test(audio_autodj_relay_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/autodj_relay_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media)
# The AutoDJ on the mixer's real loop and a PulseAudio null sink
# (vade_test_pulse comes with the output device tests). It judges five
# seconds of the sound card's timing, so it claims four processors.
vade_test(audio_autodj_pulse_test LABEL peer CPUS 4
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/autodj_pulse_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media vade_test_pulse)
