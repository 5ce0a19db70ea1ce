ka_bench(audio_fca_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fca_bench.cc)
