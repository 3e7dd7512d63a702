# The shared application state and the setup step that builds it.
add_library(vade_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/restore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/library_audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broadcast_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_context.cpp
)
target_include_directories(vade_app PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vade_app PUBLIC
  vade_broadcast vade_video vade_audio vade_schedule vade_library vade_settings vade_platform Threads::Threads)
