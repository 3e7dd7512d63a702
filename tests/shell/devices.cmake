# The device lists and the speakers choice against a private audio server,
# and a microphone unplugged and plugged in again while a show records.
vade_test(shell_devices_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_test.cpp ${CMAKE_CURRENT_LIST_DIR}/input_unplug_test.cpp
  LIBS vade_test_program vade_test_pulse)
