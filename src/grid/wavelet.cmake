# Wavelets and subtree sizes, built once per dimension.
oc_add_dimension_library(oc_wavelet
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wavelet.cpp
  LINKS oc_base
  DIM_LINKS oc_grid)
