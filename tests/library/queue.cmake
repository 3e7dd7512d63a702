# The AutoDJ queue, its writer thread and playlist files.
vade_test(library_queue_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/queue_next_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/queue_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/queue_writer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/playlist_file_test.cpp
  LIBS vade_library vade_json)
