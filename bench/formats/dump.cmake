# Snapshot restore and dump against raw reads and writes of the same bytes.
oc_add_benchmark(dump_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/dump_bench.cpp
  LINKS oc_snapshot_gen3D oc_dump3D)
