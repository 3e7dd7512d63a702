# The program: start-up, the studio window and its compiled-in icon.
set(VADE_WINDOW_ICON ${PROJECT_SOURCE_DIR}/icons/128x128.png)
set(VADE_WINDOW_ICON_CPP ${CMAKE_CURRENT_BINARY_DIR}/window_icon.cpp)
add_custom_command(
  OUTPUT ${VADE_WINDOW_ICON_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${VADE_WINDOW_ICON} -DOUTPUT=${VADE_WINDOW_ICON_CPP}
          -DSYMBOL=kWindowIconPng -P ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake
  DEPENDS ${VADE_WINDOW_ICON} ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake
  COMMENT "Embedding the window icon"
  VERBATIM)

add_executable(vorell-vade
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chromium_launch.cpp
  ${VADE_WINDOW_ICON_CPP}
)
target_include_directories(vorell-vade PRIVATE ${PROJECT_SOURCE_DIR}/src)
# GTK for the dialogs and their icon; the window itself is the browser's.
target_link_libraries(vorell-vade PRIVATE
  vade_app vade_bridge vade_dispatch vade_settings vade_json vade_desktop vade_update vade_platform
  PkgConfig::VADE_GTK3 Threads::Threads)
