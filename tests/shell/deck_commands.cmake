# Deck commands over the bridge of the running program; the play checks
# wait on the wall-clock-paced mixer for a few seconds.
vade_test(shell_deck_commands_test LABEL peer PACED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deck_commands_test.cpp
  LIBS vade_test_audio_fixtures vade_test_program vade_audio vade_media vade_library vade_json)
