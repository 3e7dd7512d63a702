# The cover lookup, its cache and the cover_for command, against an HTTPS
# fake of the cover services; embedded pictures through the real tag reader.
vade_test(fixinfo_covers_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cover_test.cpp
  LIBS vade_fixinfo vade_app vade_test_audio_fixtures vade_test_music_service_fake)
