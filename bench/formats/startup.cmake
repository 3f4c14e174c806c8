# Restore, start-up and first dump of a fresh process against cat, dd and
# plain reads and writes of the same file, and the server program from its
# spawn to its first result frame, per build.
foreach(d ${OCULEN_DIMENSIONS})
  oc_add_benchmark(startup_bench${d}D SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp
    LINKS oc_snapshot_gen${d}D oc_dump${d}D oc_utils${d}D)
  target_compile_definitions(startup_bench${d}D PRIVATE OCULEN_SERVER="$<TARGET_FILE:oculen${d}D>")
  add_dependencies(startup_bench${d}D oculen${d}D)
endforeach()
