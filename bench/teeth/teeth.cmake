find_package(nlohmann_json QUIET)
find_path(KA_RAPIDJSON_INCLUDE rapidjson/document.h)
if(nlohmann_json_FOUND AND KA_RAPIDJSON_INCLUDE)
  ka_bench(teeth_parse_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/parse_bench.cc LIBS ka_teeth nlohmann_json::nlohmann_json)
  target_include_directories(teeth_parse_bench SYSTEM PRIVATE ${KA_RAPIDJSON_INCLUDE})
  target_compile_definitions(teeth_parse_bench PRIVATE
    KA_BENCH_FIXTURE_TOOL="${PROJECT_SOURCE_DIR}/tools/fixtures/build.py"
    KA_BENCH_FIXTURES="${CMAKE_BINARY_DIR}/bench-fixtures")
else()
  message(STATUS "teeth_parse_bench skipped: nlohmann-json3-dev or rapidjson-dev missing (scripts/setup-deps)")
endif()
ka_bench(teeth_pass_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pass_bench.cc LIBS ka_static onnxruntime)
target_compile_definitions(teeth_pass_bench PRIVATE
  KA_BENCH_FIXTURE_TOOL="${PROJECT_SOURCE_DIR}/tools/fixtures/build.py"
  KA_BENCH_FIXTURES="${CMAKE_BINARY_DIR}/bench-fixtures")
ka_bench(teeth_mask_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mask_bench.cc)
