# One program per data folder: the lock itself, and a second start of the
# real program on the same and on another data folder.
vade_test(shell_instance_test OWN LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/instance_test.cpp
  LIBS vade_test_program vade_platform)
target_compile_definitions(shell_instance_test PRIVATE VADE_PROGRAM="$<TARGET_FILE:vorell-vade>")
