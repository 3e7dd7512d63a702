# The library commands and the song picker, called directly after their
# dialogs on a private data folder.
vade_test(library_commands_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_commands_test.cpp
  LIBS vade_library vade_json)
