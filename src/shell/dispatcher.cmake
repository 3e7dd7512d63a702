# The command dispatcher: the table of the page's commands, the argument
# reader and the handlers of commands whose subsystems are not built yet.
add_library(vade_dispatch STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pending_commands.cpp
)
target_include_directories(vade_dispatch PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vade_dispatch PUBLIC vade_app vade_settings vade_json vade_platform)
