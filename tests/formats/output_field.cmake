# Field images, raster writers and readers, and zov files, in both
# dimension builds.
oc_add_dimension_test(output_field_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_field_test.cpp
  DIM_LINKS oc_output_field oc_snapshot_gen oc_snapshot_fixture)
