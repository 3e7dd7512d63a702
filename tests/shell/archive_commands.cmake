# The archive card's commands over the bridge of the running program.
vade_test(shell_archive_commands_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_commands_bridge_test.cpp
  LIBS vade_test_program vade_test_archive vade_broadcast vade_json)
