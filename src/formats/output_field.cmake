# Field output to PPM images, gnuplot columns and matrices and ESRI ASCII
# grids, built once per dimension.
oc_add_dimension_library(oc_output_field
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_field.cpp
  LINKS oc_base oc_output oc_colormap oc_events
  DIM_LINKS oc_grid oc_utils)
