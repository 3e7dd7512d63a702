get_property(_vade_page_list GLOBAL PROPERTY VADE_PAGE_LIST)
vade_test(shell_bridge_test LABEL unit SOURCES bridge_test.cpp LIBS vade_bridge PkgConfig::VADE_HTTPLIB)
target_compile_definitions(shell_bridge_test PRIVATE
  VADE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  VADE_PAGE_LIST="${_vade_page_list}")
