# FFTW (GPL) and KissFFT are peers of the engine's own transform: linked here only, never
# by the library.
pkg_check_modules(KA_FFTW3F IMPORTED_TARGET fftw3f)
pkg_check_modules(KA_KISSFFT IMPORTED_TARGET kissfft-float)
set(ka_motion_bench_defs
  KA_BENCH_FIXTURE_TOOL="${PROJECT_SOURCE_DIR}/tools/fixtures/build.py"
  KA_BENCH_FIXTURES="${CMAKE_BINARY_DIR}/bench-fixtures")
if(KA_FFTW3F_FOUND AND KA_KISSFFT_FOUND)
  ka_bench(audio_motion_front_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/motion_front_bench.cc
    LIBS ka_static PkgConfig::KA_FFTW3F PkgConfig::KA_KISSFFT)
  target_compile_definitions(audio_motion_front_bench PRIVATE ${ka_motion_bench_defs})
else()
  message(STATUS "fftw3f or kissfft-float missing: audio_motion_front_bench not built")
endif()
ka_bench(audio_motion_stream_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/motion_stream_bench.cc LIBS ka_static ${CMAKE_DL_LIBS})
target_compile_definitions(audio_motion_stream_bench PRIVATE ${ka_motion_bench_defs}
  KA_BENCH_LIBKA="$<TARGET_FILE:ka>")
add_dependencies(audio_motion_stream_bench ka)
