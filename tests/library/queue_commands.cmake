# The queue and playlist commands over a queue the test owns, on a private
# data folder.
vade_test(library_queue_commands_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/queue_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/playlist_commands_test.cpp
  LIBS vade_library vade_json)
