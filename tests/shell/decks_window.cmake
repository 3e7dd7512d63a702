# The Decks page in the studio window, driven by the keyboard through the
# X test extension on a display of the test's own (Xvfb).
pkg_check_modules(VADE_DECKS_X REQUIRED IMPORTED_TARGET x11 xtst cpp-httplib)
vade_test(decks_window_test APART LABEL page CPUS 3
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decks_window_test.cpp
  LIBS vade_json vade_test_program vade_test_window_input PkgConfig::VADE_DECKS_X)
