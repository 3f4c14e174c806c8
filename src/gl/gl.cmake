# The software rendering library: GL subset, rasteriser, utilities,
# trackball, PNG writer, marching-cubes polygoniser and stroke font.
find_package(PNG REQUIRED GLOBAL)
oc_add_library(oc_gl
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fb_tiny.cpp
    ${CMAKE_CURRENT_LIST_DIR}/og_stroke_mono_roman.cpp
    ${CMAKE_CURRENT_LIST_DIR}/png_writer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/polygonize.cpp
    ${CMAKE_CURRENT_LIST_DIR}/polygonize_tables.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tiny.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trackball.cpp
    ${CMAKE_CURRENT_LIST_DIR}/utils.cpp
  LINKS oc_base PNG::PNG)
