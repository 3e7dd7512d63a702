# The song-info card's web client: its answers, and its commands against a
# fake of the music services over HTTPS on loopback.
vade_test(fixinfo_song_info_answers_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/song_info_answers_test.cpp LIBS vade_fixinfo)
vade_test(fixinfo_song_info_web_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/song_info_web_test.cpp
  LIBS vade_fixinfo vade_test_music_service_fake)
# The same commands in the running program, over its bridge.
vade_test(fixinfo_song_info_program_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/song_info_program_test.cpp
  LIBS vade_test_program vade_test_music_service_fake vade_json)
