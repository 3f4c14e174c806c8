# Interface geometry, normals and fractions, in both dimension builds.
oc_add_dimension_test(vof_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/geometry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/myc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fractions_test.cpp
  DIM_LINKS oc_vof oc_grid_fixture)
