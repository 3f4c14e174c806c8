# Set-up and teardown of the process-global tables and the utilities that
# read the grid.
oc_add_dimension_library(oc_solver SOURCES ${CMAKE_CURRENT_LIST_DIR}/solver.cpp
  LINKS oc_base oc_events DIM_LINKS oc_grid)
