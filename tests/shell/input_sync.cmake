# The stand-alone input capture against a private audio server.
vade_test(shell_input_sync_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_sync_test.cpp
  LIBS vade_app vade_test_pulse)
