# The setup step, the start-up restore and the library's links to the
# track opener.
vade_test(setup_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
  LIBS vade_test_audio_fixtures vade_app vade_media)
vade_test(shell_restore_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/restore_test.cpp ${CMAKE_CURRENT_LIST_DIR}/library_audio_test.cpp
  LIBS vade_test_audio_fixtures vade_app vade_media)
