# The program killed while it saves its state files, then started again.
vade_test(shell_kill_during_saves_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kill_during_saves_test.cpp
  LIBS vade_test_program vade_platform)
