# The master EQ, processor, EQ preset and jingle pad commands, called over
# the bridge of the running program; the dip switch is read off the mixer.
vade_test(sound_commands_test LABEL unit REALTIME
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_commands_test.cpp
  LIBS vade_test_program vade_audio)
