ka_fixture(teeth-parsers)
ka_test(teeth_parsers_test LABEL teeth SOURCES parsers_test.cc FIXTURES teeth-parsers)
ka_fixture(teeth-pass)
ka_test(teeth_pass_test LABEL teeth SOURCES pass_test.cc FIXTURES teeth-pass)
