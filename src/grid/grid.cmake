# The adaptive tree grid and its fields, built once per dimension.
oc_add_dimension_library(oc_grid
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mempool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memindex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cartesian-common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tree.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tree-cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tree-common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/box-boundary.cpp
  LINKS oc_base)
