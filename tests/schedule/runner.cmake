vade_test(runner_test LABEL unit
  SOURCES
    runner_rules_test.cpp
    runner_tick_test.cpp
    runner_thread_test.cpp
    runner_clock_test.cpp
  LIBS vade_schedule
)
