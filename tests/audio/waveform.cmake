# The loudness overview: hand-written WAV files plus a few ffmpeg-made tones.
vade_test(audio_waveform_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/waveform_test.cpp
  LIBS vade_test_audio_fixtures vade_audio vade_media)
