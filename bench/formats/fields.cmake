# Start-up work on snapshots with many fields: time per field as the count
# grows.
oc_add_benchmark(fields_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fields_bench.cpp
  LINKS oc_snapshot_gen3D oc_dump3D oc_utils3D)
