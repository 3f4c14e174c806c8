oc_add_dimension_test(solver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/solver_test.cpp
  DIM_LINKS oc_solver)
