# The scheduler over the bridge of the running program: shows, going on air
# and station-ID breaks at the turns of the scheduler clock's minutes, which
# the test sets a few seconds before the turn, so each case waits under half
# a minute. Its checks allow seconds, so it waits beside other suites rather
# than alone.
vade_test(shell_scheduler_bridge_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scheduler_bridge_test.cpp
  LIBS vade_test_audio_fixtures vade_test_program vade_test_icecast vade_test_pulse vade_audio vade_media vade_library vade_json)
