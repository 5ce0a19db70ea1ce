ka_fixture(teeth-parsers)
ka_test(teeth_parsers_test LABEL teeth SOURCES parsers_test.cc FIXTURES teeth-parsers)
