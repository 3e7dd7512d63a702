# Deck player and resampler tests. The player tests share the fixture maker.
vade_test(audio_deck_resampler_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/deck_resampler_test.cpp
  LIBS vade_audio)
vade_test(audio_deck_biquad_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deck_biquad_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fixtures.cpp
  LIBS vade_audio vade_media)
vade_test(audio_deck_player_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deck_player_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fixtures.cpp
  LIBS vade_audio vade_media)
