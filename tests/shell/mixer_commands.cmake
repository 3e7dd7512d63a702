# The mixer controls and the status answer, over the bridge of the running program.
vade_test(mixer_commands_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_commands_test.cpp
  LIBS vade_test_program)
