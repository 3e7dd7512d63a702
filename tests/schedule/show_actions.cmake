# The scheduler's actions on a real mixer, decks and engine slot, with WAV
# files written at test time and record-only engines.
vade_test(schedule_show_actions_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/show_actions_test.cpp
  LIBS vade_test_audio_fixtures vade_schedule vade_media)
# Going on air from the saved settings to a real icecast2.
vade_test(schedule_show_actions_onair_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/show_actions_onair_test.cpp
  LIBS vade_schedule vade_test_icecast)
