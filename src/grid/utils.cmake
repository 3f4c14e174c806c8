# Field statistics, limiters and derived fields, built once per dimension.
oc_add_dimension_library(oc_utils
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/utils.cpp
  LINKS oc_base oc_events
  DIM_LINKS oc_grid)
