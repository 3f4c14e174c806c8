oc_add_benchmark(output_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_bench.cpp LINKS oc_output)
