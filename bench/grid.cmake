# Uniform tree construction and value-block growth, per dimension.
foreach(d ${OCULEN_DIMENSIONS})
  oc_add_benchmark(grid_bench${d}D SOURCES ${CMAKE_CURRENT_LIST_DIR}/grid_bench.cpp LINKS oc_grid${d}D)
endforeach()
