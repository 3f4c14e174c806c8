# Volume-of-fluid interface geometry: the closed-form cut of one cell, the
# interface normals and the fractions of level-set functions, per dimension.
oc_add_dimension_library(oc_vof
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/geometry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/myc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/myc2d.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fractions.cpp
  DIM_LINKS oc_grid)
