# The utterance runtime, driven through its C calls with a scripted audio engine behind
# the runtime's engine interface (so these tests link the static library).
ka_fixture(utt)
ka_test(session_utt_test LABEL session SOURCES utt_test.cc FIXTURES utt)
ka_test(session_utt_sched_test LABEL session SOURCES utt_sched_test.cc LIBS ka_session FIXTURES utt)
ka_test(session_utt_engines_test LABEL session SOURCES utt_engines_test.cc LIBS ka_session FIXTURES utt
  ENV "W2V_ONNX=${KA_FIXTURES_DIR}/utt/w2v/w2v.onnx")
