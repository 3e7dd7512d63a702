# The ID3 tag writer: frames and faults over small files written by the
# test, then over ffmpeg's files, as an unprivileged user and on a full disk.
vade_test(fixinfo_id3_writer_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/id3_writer_test.cpp
  LIBS vade_fixinfo)

# Writes one title as whatever user runs it, for the permission cases.
add_executable(fixinfo_id3_write_tool ${CMAKE_CURRENT_LIST_DIR}/id3_write_tool.cpp)
target_include_directories(fixinfo_id3_write_tool PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(fixinfo_id3_write_tool PRIVATE vade_fixinfo vade_test_common)

vade_test(fixinfo_id3_writer_peer_test OWN LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/id3_writer_peer_test.cpp
  LIBS vade_fixinfo vade_test_audio_fixtures)
target_compile_definitions(fixinfo_id3_writer_peer_test PRIVATE ID3_WRITE_TOOL="$<TARGET_FILE:fixinfo_id3_write_tool>")
add_dependencies(fixinfo_id3_writer_peer_test fixinfo_id3_write_tool)
