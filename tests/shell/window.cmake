# The program end to end under a display of the test's own (Xvfb).
pkg_check_modules(VADE_X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(VADE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
vade_test(window_test APART LABEL page CPUS 3
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
  LIBS vade_test_program PkgConfig::VADE_X11 PkgConfig::VADE_HTTPLIB)

# The dialogs on that display, asked from a worker thread.
vade_test(dialogs_window_test APART LABEL page CPUS 3
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogs_window_test.cpp
  LIBS vade_desktop PkgConfig::VADE_X11 PkgConfig::VADE_GTK3)
