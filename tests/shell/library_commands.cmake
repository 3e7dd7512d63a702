# The library commands and the pickers over the bridge of the running
# program, their dialogs answered from a file.
set(VADE_LIBRARY_BRIDGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_commands_bridge_test.cpp)
vade_test(library_commands_bridge_test APART LABEL unit
  SOURCES ${VADE_LIBRARY_BRIDGE_SOURCES}
  LIBS vade_test_program vade_test_audio_fixtures vade_audio vade_media vade_library vade_json)

# The same file's on-screen test: the real chooser under Xvfb, typed into.
pkg_check_modules(VADE_XTST REQUIRED IMPORTED_TARGET xtst x11)
vade_test(library_chooser_window_test OWN LABEL page CPUS 3
  SOURCES ${VADE_LIBRARY_BRIDGE_SOURCES}
  LIBS vade_test_program vade_test_audio_fixtures vade_audio vade_media vade_library vade_json PkgConfig::VADE_XTST)
target_compile_definitions(library_chooser_window_test PRIVATE VADE_ON_SCREEN)
