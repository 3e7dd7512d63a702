# Master processing tests.
vade_test(dsp_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/dsp_eq_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dsp_compressor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dsp_spectrum_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dsp_master_test.cpp
  LIBS vade_audio)
