# Tags of a file as the track opener reads them.
vade_test(audio_song_tags_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/song_tags_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media)
# The tags-only read against the player's open over files made by ffmpeg.
vade_test(audio_song_tags_match_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/song_tags_match_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media)
