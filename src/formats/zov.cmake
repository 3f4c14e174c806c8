# zov simulation files, built once per dimension.
oc_add_dimension_library(oc_zov
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zov.cpp
  LINKS oc_base oc_events
  DIM_LINKS oc_grid)
