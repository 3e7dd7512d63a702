vade_test(runner_test LABEL unit
  SOURCES
    runner_rules_test.cpp
    runner_tick_test.cpp
  LIBS vade_schedule
)
