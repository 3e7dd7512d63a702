# The shell's own commands, called over the bridge of the running program.
vade_test(shell_commands_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_commands_test.cpp
  LIBS vade_test_program)
