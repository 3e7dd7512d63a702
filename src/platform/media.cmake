# Decoding, AAC encoding and audio devices: FFmpeg behind decoder.h and
# aac_encoder.h; the PulseAudio layer adds its sources from pulse.cmake.
pkg_check_modules(VADE_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)

add_library(vade_media STATIC decoder.cpp container_sniff.cpp aac_encoder.cpp)
target_include_directories(vade_media PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vade_media PUBLIC vade_platform Threads::Threads PRIVATE PkgConfig::VADE_FFMPEG)

include(${CMAKE_CURRENT_LIST_DIR}/pulse.cmake OPTIONAL)
