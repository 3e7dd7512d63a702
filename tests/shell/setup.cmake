# The setup step and the shared application state.
vade_test(setup_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
  LIBS vade_app)
