get_property(_vade_page_list GLOBAL PROPERTY VADE_PAGE_LIST)
vade_test(shell_bridge_test OWN LABEL unit SOURCES bridge_test.cpp LIBS vade_bridge PkgConfig::VADE_HTTPLIB)
target_compile_definitions(shell_bridge_test PRIVATE
  VADE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  VADE_PAGE_LIST="${_vade_page_list}")
# Slow, idle and refused connections against the server's limits; waits
# out the idle limit, so it takes about twenty seconds.
vade_test(shell_bridge_load_test LABEL unit REALTIME SOURCES bridge_load_test.cpp
  LIBS vade_bridge PkgConfig::VADE_HTTPLIB PkgConfig::VADE_BROTLIDEC)
