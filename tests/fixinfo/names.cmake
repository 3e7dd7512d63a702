# File-name analysis and name similarity: pure text rules.
vade_test(fixinfo_names_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/file_names_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/name_similarity_test.cpp
  LIBS vade_fixinfo)
