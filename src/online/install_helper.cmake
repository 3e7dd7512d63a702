# The installer helper mode; the program's entry runs it before anything else.
add_library(vade_install_helper STATIC ${CMAKE_CURRENT_LIST_DIR}/install_helper.cpp)
target_include_directories(vade_install_helper PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vade_install_helper PUBLIC vade_platform)
