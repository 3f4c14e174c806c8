# docweave's conversion rate on a large generated C source.
oc_add_benchmark(folwen_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/folwen_bench.cpp LINKS folwen_docweave)
