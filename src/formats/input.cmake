# Raster readers (PGM images, ESRI ASCII grids), built once per dimension.
oc_add_dimension_library(oc_input
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input.cpp
  LINKS oc_base
  DIM_LINKS oc_grid)
