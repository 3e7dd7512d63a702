# Output device tests.

# A private PulseAudio server for peer tests (also for the mixer's), and
# the watch on the machine's host while they record it.
add_library(vade_test_pulse STATIC ${CMAKE_CURRENT_LIST_DIR}/output_pulse_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_watch.cpp)
target_include_directories(vade_test_pulse PUBLIC ${PROJECT_SOURCE_DIR}/tests
  PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vade_test_pulse PUBLIC Threads::Threads)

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
