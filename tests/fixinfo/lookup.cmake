# The fix-info lookup: the three track searches against HTTPS fakes of the
# services, the lookup's scoring and ranking, and its page command.
vade_test(fixinfo_web_searches_test LABEL unit
  SOURCES web_searches_test.cpp LIBS vade_fixinfo vade_test_music_service_fake)

vade_test(fixinfo_scoring_test LABEL unit
  SOURCES fix_scoring_test.cpp LIBS vade_fixinfo)

# Checks that the three services are asked at the same time.
vade_test(fixinfo_lookup_test LABEL unit REALTIME
  SOURCES fix_lookup_test.cpp LIBS vade_fixinfo vade_test_music_service_fake)

vade_test(fixinfo_lookup_program_test LABEL peer
  SOURCES fix_lookup_program_test.cpp
  LIBS vade_test_program vade_test_music_service_fake vade_test_audio_fixtures vade_json)
