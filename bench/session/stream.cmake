# The C interface as a host calls it, and the delta model's C++ form for the spinning
# comparison (internal, so through the static archive), and the utterance runtime beside it.
ka_bench(session_stream_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_bench.cc)
target_compile_definitions(session_stream_bench PRIVATE
  KA_BENCH_FIXTURE_TOOL="${PROJECT_SOURCE_DIR}/tools/fixtures/build.py"
  KA_BENCH_FIXTURES="${CMAKE_BINARY_DIR}/bench-fixtures")
