oc_add_benchmark(base_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_bench.cpp LINKS oc_base)
