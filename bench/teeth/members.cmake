ka_bench(teeth_bank_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bank_bench.cc)
target_compile_definitions(teeth_bank_bench PRIVATE
  KA_BENCH_FIXTURE_TOOL="${PROJECT_SOURCE_DIR}/tools/fixtures/build.py"
  KA_BENCH_FIXTURES="${CMAKE_BINARY_DIR}/bench-fixtures")
