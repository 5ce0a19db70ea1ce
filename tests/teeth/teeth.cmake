ka_fixture(teeth-parsers)
ka_test(teeth_parsers_test LABEL teeth SOURCES parsers_test.cc FIXTURES teeth-parsers)
ka_fixture(teeth-pass)
ka_test(teeth_pass_test LABEL teeth SOURCES pass_test.cc FIXTURES teeth-pass)
ka_test(teeth_pass_alloc_test LABEL teeth LIBS ka_teeth SOURCES pass_alloc_test.cc)
# The program replaces operator new; ThreadSanitizer's runtime defines it in a static
# archive as well, and the program's own definition must win.
if(KA_SANITIZE STREQUAL "tsan")
  target_link_options(teeth_pass_alloc_test PRIVATE -Wl,--allow-multiple-definition)
endif()
ka_fixture(teeth-masks)
ka_test(teeth_masks_test LABEL teeth SOURCES masks_test.cc FIXTURES teeth-masks)
