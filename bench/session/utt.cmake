# The utterance runtime's idle loop and start/stop, with a scripted engine behind its
# engine interface (so it links the session folder's library).
ka_bench(session_utt_bench LIBS ka_session SOURCES utt_bench.cc)
