# The video studio's pickers over the bridge of the running program, their
# dialogs answered from a file, and the video files served by the asset
# route.
vade_test(shell_video_pickers_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_pickers_bridge_test.cpp
  LIBS vade_test_program vade_platform vade_json)
