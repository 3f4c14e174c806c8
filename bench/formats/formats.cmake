# zov, PPM, ESRI grid and PGM throughput on a large tree, beside the
# snapshot writer and reader.
oc_add_benchmark(formats_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/formats_bench.cpp
  LINKS oc_snapshot_gen3D oc_dump3D oc_zov3D oc_input3D oc_output_field3D)
