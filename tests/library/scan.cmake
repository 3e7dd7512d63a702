# The folder walk and the rebuild of the song list, with files tagged by
# ffmpeg and read through the shell's tag reader.
vade_test(library_scan_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/library_scan_test.cpp
  LIBS vade_test_audio_fixtures vade_app vade_library vade_audio vade_media)
