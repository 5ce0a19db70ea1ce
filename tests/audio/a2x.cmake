ka_fixture(a2x)
set(a2x_fx ${KA_FIXTURES_DIR}/a2x)
# Binaries are grouped by the shared speech encoders they need: the first engine of a
# process fixes them for good.
ka_test(audio_a2x_engine_test LABEL audio LIBS ka_audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/a2x_engine_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/a2x_stream_test.cc
  FIXTURES a2x motion ENV KA_CORE_THREADS=4 W2V_ONNX=${a2x_fx}/w2v_legacy/w2v.onnx)
# Every case starts a child process with its own encoder variables.
ka_test(audio_a2x_shared_test LABEL audio LIBS ka_audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/a2x_shared_test.cc
  FIXTURES a2x ENV KA_CORE_THREADS=4 W2V_ONNX=${a2x_fx}/w2v_legacy/w2v.onnx)
ka_test(audio_a2x_pair_test LABEL audio LIBS ka_audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/a2x_pair_test.cc
  FIXTURES a2x ENV KA_CORE_THREADS=4 W2V_ONNX=${a2x_fx}/w2v_sym/w2v.onnx)
# A sanitizer build's library needs its runtime loaded first, which a plain host lacks.
if(KA_SANITIZE STREQUAL "")
  set(a2x_install_build ${CMAKE_BINARY_DIR})
else()
  set(a2x_install_build "")
endif()
add_test(NAME audio.a2x_c_surface
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/a2x_surface.sh $<TARGET_FILE:ka> "${a2x_install_build}")
set_tests_properties(audio.a2x_c_surface PROPERTIES LABELS audio)
