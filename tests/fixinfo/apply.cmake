# Fix apply and undo: the cleaning, the library changes, the cover download
# against an HTTPS fake of a picture host, and the two commands end to end
# through the real program, its decks and a library scan.
vade_test(fixinfo_apply_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fix_apply_test.cpp
  LIBS vade_fixinfo vade_test_music_fakes vade_test_audio_fixtures)

vade_test(fixinfo_apply_program_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fix_apply_program_test.cpp
  LIBS vade_test_program vade_test_music_fakes vade_test_audio_fixtures vade_fixinfo vade_json)
