# zov simulation files in both dimension builds, and the reader's fuzz
# target.
oc_add_dimension_test(zov_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zov_test.cpp
  DIM_LINKS oc_zov oc_utils oc_snapshot_gen oc_snapshot_fixture)

oc_add_fuzzer(zov_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zov_fuzz.cpp
  LINKS oc_zov3D
  SECONDS 30)
