# Output device tests.

# A private PulseAudio server for peer tests (also for the mixer's).
add_library(vade_test_pulse STATIC ${CMAKE_CURRENT_LIST_DIR}/output_pulse_server.cpp)
target_include_directories(vade_test_pulse PUBLIC ${PROJECT_SOURCE_DIR}/tests)

vade_test(audio_output_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/output_callback_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_choice_test.cpp
  LIBS vade_audio)
vade_test(audio_output_noserver_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_noserver_test.cpp
  LIBS vade_audio vade_media)
vade_test(audio_output_pulse_test LABEL peer PACED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_pulse_test.cpp
  LIBS vade_audio vade_test_pulse)
