# Interface geometry, normals and fractions, in both dimension builds.
oc_add_dimension_test(vof_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/geometry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/myc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fractions_test.cpp
  DIM_LINKS oc_vof oc_grid_fixture)

# The cell geometry under arbitrary inputs, in both builds.
oc_add_fuzzer(geometry_fuzz3D SOURCES ${CMAKE_CURRENT_LIST_DIR}/geometry_fuzz.cpp
              LINKS oc_vof3D SECONDS 20 SEEDS ${CMAKE_CURRENT_LIST_DIR}/corpus/geometry_fuzz3D)
oc_add_fuzzer(geometry_fuzz2D SOURCES ${CMAKE_CURRENT_LIST_DIR}/geometry_fuzz.cpp
              LINKS oc_vof2D SECONDS 20)
