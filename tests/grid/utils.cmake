# Field statistics, limiters, derived fields and wavelets, in both
# dimension builds, on trees made by the snapshot generator.
oc_add_dimension_test(utils_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wavelet_test.cpp
  DIM_LINKS oc_utils oc_wavelet oc_snapshot_gen oc_snapshot_fixture)
