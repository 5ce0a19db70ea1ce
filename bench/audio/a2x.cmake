ka_bench(audio_a2x_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/a2x_bench.cc)
target_compile_definitions(audio_a2x_bench PRIVATE
  KA_BENCH_FIXTURE_TOOL="${PROJECT_SOURCE_DIR}/tools/fixtures/build.py"
  KA_BENCH_FIXTURES="${CMAKE_BINARY_DIR}/bench-fixtures")
