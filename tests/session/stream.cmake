ka_fixture(fca-stream)
# Links only the shared library and includes only its public header, as a host would.
ka_test(session_stream_test LABEL session SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_test.cc LIBS ka FIXTURES fca-stream)
