ka_fixture(motion)
ka_test(ka_motion_test LABEL audio SOURCES ka_motion_test.cc FIXTURES motion)
ka_test(ka_motion_stream_test LABEL audio SOURCES ka_motion_stream_test.cc FIXTURES motion)
