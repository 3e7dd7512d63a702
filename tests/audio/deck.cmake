# Deck player and resampler tests. The player tests share the fixture maker.
vade_test(audio_deck_resampler_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/deck_resampler_test.cpp
  LIBS vade_audio)
vade_test(audio_deck_biquad_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deck_biquad_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media)
vade_test(audio_deck_player_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deck_player_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media)
