# The AutoDJ, the queue and the saved playlists over the bridge of the
# running program; the AutoDJ checks follow the wall-clock-paced mixer for
# some seconds.
vade_test(shell_autodj_bridge_test LABEL peer PACED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/autodj_bridge_test.cpp
  LIBS vade_test_audio_fixtures vade_test_program vade_audio vade_media vade_library vade_json)
