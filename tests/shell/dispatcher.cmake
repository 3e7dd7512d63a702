vade_test(shell_dispatcher_test LABEL unit SOURCES dispatcher_test.cpp LIBS vade_dispatch)
