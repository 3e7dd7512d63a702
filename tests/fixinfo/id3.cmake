# The ID3 tag writer: frames and faults over small files written by the
# test, then over ffmpeg's files, as an unprivileged user and on a full disk.
vade_test(fixinfo_id3_writer_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/id3_writer_test.cpp
  LIBS vade_fixinfo)
