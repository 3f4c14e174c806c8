# The drawing commands of the viewer and the pieces they share, built once
# per dimension (draw2d.cpp holds the quadtree forms).
oc_add_dimension_library(oc_draw
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/draw.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draw2d.cpp
    ${CMAKE_CURRENT_LIST_DIR}/isosurface_full.cpp
  LINKS oc_gl oc_colormap oc_base
  DIM_LINKS oc_view_core oc_grid oc_vof oc_utils)
