# The command dispatcher: the table of the page's commands and the wiring
# that binds each subsystem's handlers into it.
add_library(vade_dispatch STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pickers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_pickers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fix_decks.cpp
)
target_include_directories(vade_dispatch PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vade_dispatch PUBLIC
  vade_app vade_audio vade_broadcast vade_library vade_schedule vade_fixinfo vade_online_commands vade_update vade_settings vade_json vade_desktop
  vade_platform)
