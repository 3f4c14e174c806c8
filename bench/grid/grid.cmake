# Grid benchmarks, per dimension: uniform tree construction and value-block
# growth; stencil protocol overhead and box boundary cost.
foreach(d ${OCULEN_DIMENSIONS})
  oc_add_benchmark(grid_bench${d}D SOURCES ${CMAKE_CURRENT_LIST_DIR}/grid_bench.cpp LINKS oc_grid${d}D)
  oc_add_benchmark(boundary_bench${d}D SOURCES ${CMAKE_CURRENT_LIST_DIR}/boundary_bench.cpp LINKS oc_grid${d}D)
endforeach()
foreach(d ${OCULEN_DIMENSIONS})
  oc_add_benchmark(refine_bench${d}D SOURCES ${CMAKE_CURRENT_LIST_DIR}/refine_bench.cpp LINKS oc_grid${d}D)
endforeach()
