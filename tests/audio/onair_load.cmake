# On air on a busy machine: the real program with a private PulseAudio and a
# real icecast2, while a busy loop runs on every processor. It loads every
# processor itself, so it runs alone.
vade_test(audio_onair_load_test LABEL peer SERIAL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/onair_load_test.cpp
  LIBS vade_test_audio_fixtures vade_test_program vade_test_icecast vade_test_pulse vade_json)
