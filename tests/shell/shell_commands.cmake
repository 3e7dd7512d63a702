# The shell's own commands, called over the bridge of the running program.
pkg_check_modules(VADE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
vade_test(shell_commands_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_commands_test.cpp
  LIBS PkgConfig::VADE_HTTPLIB)
target_compile_definitions(shell_commands_test PRIVATE VADE_PROGRAM="$<TARGET_FILE:vorell-vade>")
add_dependencies(shell_commands_test vorell-vade)
