# Songs, library.json, FIXED_INFO installs and songs for paths.
vade_test(library_song_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/song_json_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/library_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/song_paths_test.cpp
  LIBS vade_library vade_json)
