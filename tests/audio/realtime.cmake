# The real-time boundary: deck readers, the fixed rings, and a mixer that
# goes on while one reader stalls.
vade_test(audio_deck_reader_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deck_reader_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media)
vade_test(audio_mixer_realtime_test LABEL unit PACED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_realtime_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media)
vade_test(audio_sample_feeds_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_feeds_test.cpp
  LIBS vade_audio)
