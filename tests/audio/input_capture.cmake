# Input capture tests: the callbacks and the start report without a device,
# then the real capture on a private PulseAudio server.
vade_test(audio_input_capture_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_capture_data_test.cpp
  LIBS vade_audio)
vade_test(audio_input_capture_pulse_test LABEL peer PACED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_capture_pulse_test.cpp
  LIBS vade_audio vade_test_pulse)
