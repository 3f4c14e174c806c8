# Snapshot files in both dimension builds; the snapshot generator and fixture serve these tests, the probe programs,
# the fuzz target and the benchmark.
if(NOT OCULEN_FUZZ)
  oc_add_dimension_library(oc_snapshot_gen
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_gen.cpp
    INCLUDES ${PROJECT_SOURCE_DIR}/tests
    LINKS oc_events
    DIM_LINKS oc_grid oc_dump)
  oc_add_dimension_library(oc_snapshot_fixture
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_fixture.cpp
    INCLUDES ${PROJECT_SOURCE_DIR}/tests
    LINKS GTest::gtest oc_events
    DIM_LINKS oc_grid_fixture oc_utils)
endif()

oc_add_dimension_test(dump_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dump_test.cpp
  DIM_LINKS oc_dump oc_utils oc_wavelet oc_snapshot_gen oc_snapshot_fixture)

# The servers' start-up with a snapshot, for checking files from outside.
if(NOT OCULEN_FUZZ)
  oc_add_dimension_executable(snapshot_probe
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_probe.cpp
    DIM_LINKS oc_startup oc_dump oc_utils)
  oc_add_dimension_test(snapshot_probe_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_probe_test.cpp
    DIM_LINKS oc_snapshot_gen oc_snapshot_fixture)
  foreach(d ${OCULEN_DIMENSIONS})
    # The other build's probe too: files of one build given to the other.
    if(d EQUAL 3)
      set(other 2)
    else()
      set(other 3)
    endif()
    target_compile_definitions(snapshot_probe_test${d}D PRIVATE
      SNAPSHOT_PROBE="$<TARGET_FILE:snapshot_probe${d}D>"
      OTHER_PROBE="$<TARGET_FILE:snapshot_probe${other}D>")
    add_dependencies(snapshot_probe_test${d}D snapshot_probe${d}D snapshot_probe${other}D)
  endforeach()
endif()

# The snapshot reader under libFuzzer, for a bounded time.
oc_add_fuzzer(dump_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dump_fuzz.cpp
  LINKS oc_dump3D
  SECONDS 30
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/corpus/dump_fuzz)
