# Saved audio-control files and the start-up restore.
vade_test(audio_restore_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/restore_files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/restore_startup_test.cpp
  LIBS vade_audio)
