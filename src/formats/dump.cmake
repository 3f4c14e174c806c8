# Snapshot files, built once per dimension.
oc_add_dimension_library(oc_dump
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dump.cpp
  LINKS oc_base oc_events
  DIM_LINKS oc_grid oc_wavelet)
