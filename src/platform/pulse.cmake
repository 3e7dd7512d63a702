# The PulseAudio client layer, part of vade_media.
pkg_check_modules(VADE_PULSE REQUIRED IMPORTED_TARGET GLOBAL libpulse)
target_sources(vade_media PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pulse.cpp)
target_link_libraries(vade_media PUBLIC PkgConfig::VADE_PULSE)
