oc_add_test(events_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp LINKS oc_events)
