# The deck and mixer status answers, byte for byte.
vade_test(audio_status_json_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_json_test.cpp
  LIBS vade_audio)
