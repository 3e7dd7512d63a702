# The studio window's views captured from a display of the test's own
# (Xvfb), driven through the X test extension, saved as PNG artefacts.
pkg_check_modules(VADE_SHOT_X REQUIRED IMPORTED_TARGET x11 xtst cairo)
vade_test(screenshots_test OWN LABEL page CPUS 3
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screenshots_test.cpp
  LIBS vade_test_program PkgConfig::VADE_SHOT_X)
target_compile_definitions(screenshots_test PRIVATE
  VADE_ARTEFACTS="${CMAKE_BINARY_DIR}/artefacts/window")
