# Raster readers in both dimension builds, and their fuzz target.
oc_add_dimension_test(input_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp
  DIM_LINKS oc_input oc_output_field oc_snapshot_gen oc_snapshot_fixture)

oc_add_fuzzer(input_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_fuzz.cpp
  LINKS oc_input3D oc_events
  SECONDS 30)
