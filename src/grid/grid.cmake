# The adaptive tree grid and its fields, built once per dimension.
oc_add_dimension_library(oc_grid
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mempool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memindex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cartesian-common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tree.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tree-cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tree-common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/multigrid-common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/face-refine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/box-boundary.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stencils.cpp
  LINKS oc_base)

# Sanitizer and Debug builds check every field access of a loop body
# against the loop's declared stencil.
if(OCULEN_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(d ${OCULEN_DIMENSIONS})
    target_compile_definitions(oc_grid${d}D PUBLIC OC_STENCIL_CHECKS)
  endforeach()
endif()
