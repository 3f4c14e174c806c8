# Volume-of-fluid interface geometry: the closed-form cut of one cell, the
# interface normals and the fractions of level-set functions, per dimension.
oc_add_dimension_library(oc_vof
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/geometry.cpp
  DIM_LINKS oc_grid)
