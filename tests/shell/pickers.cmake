# The commands that begin with a dialog, before the setup.
vade_test(shell_pickers_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/pickers_test.cpp
  LIBS vade_dispatch)
