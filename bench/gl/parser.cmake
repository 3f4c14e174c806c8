oc_add_benchmark(parser_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/parser_bench.cpp LINKS oc_parser)
