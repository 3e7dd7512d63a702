vade_test(schedule_commands_test LABEL unit
  SOURCES schedule_commands_test.cpp
  LIBS vade_schedule vade_audio
)
