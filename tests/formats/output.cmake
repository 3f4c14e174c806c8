oc_add_test(output_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_test.cpp LINKS oc_output)
