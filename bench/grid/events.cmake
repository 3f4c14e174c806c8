oc_add_benchmark(events_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_bench.cpp LINKS oc_events)
