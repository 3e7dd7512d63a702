# The caller's sound between the page and the mixer's caller line.
target_sources(vade_online PRIVATE ${CMAKE_CURRENT_LIST_DIR}/call_audio.cpp)
target_link_libraries(vade_online PUBLIC vade_audio)
