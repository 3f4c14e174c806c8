oc_add_test(colormap_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/colormap_test.cpp LINKS oc_colormap)
