# The page bridge: HTTP server, secrets and the compiled page-file table.

# The HTTP client of the bridge's tests and benchmarks.
pkg_check_modules(VADE_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
pkg_check_modules(VADE_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(VADE_BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)

# Build-time packer of the page files.
add_executable(vade_pack_page ${CMAKE_CURRENT_LIST_DIR}/pack_page.cpp)
target_link_libraries(vade_pack_page PRIVATE PkgConfig::VADE_BROTLIENC)

# Every file under ui/ except the page libraries' own folder, their
# package files and dotfiles, plus the bridge script. A file added to ui/
# is picked up by the next build. VADE_PAGE_EXTRA may add more
# "<url path>=<file>" pairs (e.g. page libraries copied from node_modules).
set(_vade_ui ${PROJECT_SOURCE_DIR}/ui)
file(GLOB_RECURSE _vade_ui_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${_vade_ui}/*")
set(_vade_page_pairs "/vade-bridge.js=${CMAKE_CURRENT_LIST_DIR}/bridge.js")
set(_vade_page_inputs ${CMAKE_CURRENT_LIST_DIR}/bridge.js)
foreach(_f IN LISTS _vade_ui_files)
  file(RELATIVE_PATH _rel ${_vade_ui} ${_f})
  if(_rel MATCHES "^node_modules/" OR _rel STREQUAL "package.json"
     OR _rel STREQUAL "package-lock.json" OR _rel MATCHES "(^|/)\\.")
    continue()
  endif()
  list(APPEND _vade_page_pairs "/${_rel}=${_f}")
  list(APPEND _vade_page_inputs ${_f})
endforeach()
# The page libraries, installed into ui/node_modules from ui/package.json.
set(_vade_vendor
  "/vendor/hls.light.min.js=${_vade_ui}/node_modules/hls.js/dist/hls.light.min.js"
  "/vendor/qrcode.js=${_vade_ui}/node_modules/qrcode-generator/dist/qrcode.js")
foreach(_pair IN LISTS _vade_vendor)
  string(REGEX REPLACE "^[^=]*=" "" _f "${_pair}")
  if(NOT EXISTS ${_f})
    message(FATAL_ERROR "Page library ${_f} is missing: run 'npm ci' in ui/ (./test and ./run do)")
  endif()
  list(APPEND _vade_page_pairs ${_pair})
  list(APPEND _vade_page_inputs ${_f})
endforeach()
foreach(_pair IN LISTS VADE_PAGE_EXTRA)
  list(APPEND _vade_page_pairs ${_pair})
  string(REGEX REPLACE "^[^=]*=" "" _f "${_pair}")
  list(APPEND _vade_page_inputs ${_f})
endforeach()

# The list, one pair a line: a dependency of the table (so a removed file
# rebuilds it) and the tests' map from served path to source file.
list(JOIN _vade_page_pairs "\n" _vade_page_list)
set(_vade_page_list_file ${CMAKE_CURRENT_BINARY_DIR}/page_files.list)
set(_vade_old_list "")
if(EXISTS ${_vade_page_list_file})
  file(READ ${_vade_page_list_file} _vade_old_list)
endif()
if(NOT _vade_old_list STREQUAL "${_vade_page_list}\n")
  file(WRITE ${_vade_page_list_file} "${_vade_page_list}\n")
endif()
set_property(GLOBAL PROPERTY VADE_PAGE_LIST ${_vade_page_list_file})

set(_vade_page_table ${CMAKE_CURRENT_BINARY_DIR}/page_files_table.cpp)
add_custom_command(
  OUTPUT ${_vade_page_table}
  COMMAND vade_pack_page ${_vade_page_table} ${_vade_page_pairs}
  DEPENDS vade_pack_page ${_vade_page_inputs} ${_vade_page_list_file}
  COMMENT "Packing the page files"
  VERBATIM)

add_library(vade_bridge STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bridge_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_net.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_files.cpp
  ${_vade_page_table}
)
target_include_directories(vade_bridge PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vade_bridge
  PUBLIC vade_json vade_platform Threads::Threads
  PRIVATE PkgConfig::VADE_BROTLIDEC)
