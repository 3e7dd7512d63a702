# Tags of a file as the track opener reads them.
vade_test(audio_song_tags_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/song_tags_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fixtures.cpp
  LIBS vade_audio vade_media)
