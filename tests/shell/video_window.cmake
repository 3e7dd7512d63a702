# Going live with video from the studio window, driven by the keyboard
# through the X test extension on a display of the test's own (Xvfb),
# against a real nginx with its RTMP module.
pkg_check_modules(VADE_VIDEO_X REQUIRED IMPORTED_TARGET x11 xtst cpp-httplib)
vade_test(video_window_test APART LABEL page CPUS 3
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_window_test.cpp
  LIBS vade_json vade_test_program vade_test_window_input vade_test_nginx_rtmp PkgConfig::VADE_VIDEO_X)
