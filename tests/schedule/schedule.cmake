vade_test(schedule_test LABEL unit
  SOURCES
    schedule_reading_test.cpp
    schedule_file_test.cpp
    schedule_state_test.cpp
  LIBS vade_schedule
)
