oc_add_test(parser_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/parser_test.cpp LINKS oc_parser)
oc_add_fuzzer(parser_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/parser_fuzz.cpp LINKS oc_parser SECONDS 30)
