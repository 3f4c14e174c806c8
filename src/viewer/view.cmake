# The viewer core: the view record and image saving, geometry capture,
# expression fields and the parameter language, built once per dimension.
oc_add_dimension_library(oc_view_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vertexbuffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/expression.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parse.cpp
  LINKS oc_gl oc_parser oc_output oc_colormap oc_events oc_base
  DIM_LINKS oc_grid oc_utils)
set(OCULEN_FRAMEBUFFER_MAX_PIXELS 16777216 CACHE STRING
    "Largest framebuffer a client may ask for, in pixels: width x height x samples^2 (overridden by OCULEN_FRAMEBUFFER_MAX_PIXELS at start)")
set(OCULEN_EXPRESSION_CACHE_MAX 16 CACHE STRING
    "Largest expression cache a client may ask for, in expressions (overridden by OCULEN_EXPRESSION_CACHE_MAX at start)")
foreach(d ${OCULEN_DIMENSIONS})
  target_compile_definitions(oc_view_core${d}D PRIVATE
    OCULEN_FRAMEBUFFER_MAX_PIXELS=${OCULEN_FRAMEBUFFER_MAX_PIXELS}ll
    OCULEN_EXPRESSION_CACHE_MAX=${OCULEN_EXPRESSION_CACHE_MAX})
endforeach()
# The whole viewer: the command language with the rows of the view, file
# and drawing commands, and the parameter descriptors of the interface.
oc_add_dimension_library(oc_view
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draw_rows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draw_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/interface.cpp
  LINKS oc_events oc_base
  DIM_LINKS oc_draw oc_view_core oc_grid oc_dump oc_utils oc_zov)
