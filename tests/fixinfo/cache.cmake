# The fix-info cache and its file, on private data folders.
vade_test(fixinfo_cache_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fix_cache_test.cpp
  LIBS vade_fixinfo vade_json vade_platform)
