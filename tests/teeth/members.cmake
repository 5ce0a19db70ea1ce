ka_fixture(teeth-members)
ka_test(teeth_members_test LABEL teeth SOURCES ${CMAKE_CURRENT_LIST_DIR}/members_test.cc FIXTURES teeth-members)
ka_test(teeth_bankdec_test LABEL teeth SOURCES ${CMAKE_CURRENT_LIST_DIR}/bankdec_test.cc FIXTURES teeth-members)
# Links only the shared library and includes only its public header, as a host would.
ka_test(teeth_members_capi_test LABEL teeth SOURCES ${CMAKE_CURRENT_LIST_DIR}/members_capi_test.cc LIBS ka
        FIXTURES teeth-members)
