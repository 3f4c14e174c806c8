# The viewer core: the view record and image saving, geometry capture,
# expression fields, the command language and the parameter descriptors,
# built once per dimension.
oc_add_dimension_library(oc_view
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vertexbuffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/expression.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parse.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draw_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/interface.cpp
  LINKS oc_gl oc_parser oc_output oc_colormap oc_events oc_base
  DIM_LINKS oc_grid oc_dump oc_utils oc_zov oc_draw)
