# Viewer core benchmarks, per dimension: expression fields, geometry
# capture and command lines.
foreach(d ${OCULEN_DIMENSIONS})
  oc_add_benchmark(view_bench${d}D SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_bench.cpp
    LINKS oc_view${d}D oc_snapshot_gen${d}D)
endforeach()
