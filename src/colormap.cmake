# Colormaps of the drawing commands and image writers.
oc_add_library(oc_colormap SOURCES ${CMAKE_CURRENT_LIST_DIR}/colormap.cpp)
