# Track opener and decoder tests over fixtures made at test time.
# The suites that make their files with ffmpeg start many ffmpeg processes
# and run as peer tests; the rest write their files by hand.
vade_test(audio_track_names_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/track_names_test.cpp
  LIBS vade_audio vade_media)
vade_test(audio_track_tags_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/track_tags_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media)
vade_test(audio_track_decode_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/track_decode_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media)
vade_test(audio_track_open_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/track_open_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media)
