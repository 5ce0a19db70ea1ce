ka_fixture(fca)
# The C interface through the shared library, and the running percentile through the
# static archive.
ka_test(audio_fca_test LABEL audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/fca_test.cc FIXTURES fca)
