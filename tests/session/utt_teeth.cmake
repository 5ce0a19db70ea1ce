# The teeth pass on the utterance runtime, on the demo bundle with its teeth members.
ka_fixture(teeth-bundle)
ka_test(session_utt_teeth_test LABEL session SOURCES ${CMAKE_CURRENT_LIST_DIR}/utt_teeth_test.cc LIBS ka_session
        FIXTURES teeth-bundle)
