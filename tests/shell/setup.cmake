# The setup step, the start-up restore and the library's links to the
# track opener.
vade_test(setup_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp ${PROJECT_SOURCE_DIR}/tests/audio/fixtures.cpp
  LIBS vade_app vade_media)
vade_test(shell_restore_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/restore_test.cpp ${CMAKE_CURRENT_LIST_DIR}/library_audio_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/audio/fixtures.cpp
  LIBS vade_app vade_media)
