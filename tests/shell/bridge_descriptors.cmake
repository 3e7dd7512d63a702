# The program's descriptor limit and the page bridge under many idle
# connections, including when they would take every descriptor left;
# 1,100 sockets of the test's own.
vade_test(shell_bridge_descriptors_test LABEL unit REALTIME
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_descriptors_test.cpp
  LIBS vade_test_program)
