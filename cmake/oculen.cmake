# Helpers shared by every module's CMake file.
#
# Sources that depend on the grid's `dimension` are compiled once per build:
# a target NAME gives NAME3D (octree) and NAME2D (quadtree), each with
# OCULEN_DIMENSION defined. Links listed under DIM_LINKS get the same suffix.

set(OCULEN_DIMENSIONS 3 2)

# oc_add_library(NAME SOURCES ... [LINKS ...])
function(oc_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_LINKS})
endfunction()

# oc_add_dimension_library(NAME SOURCES ... [LINKS ...] [DIM_LINKS ...])
function(oc_add_dimension_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS;DIM_LINKS;INCLUDES" ${ARGN})
  foreach(d ${OCULEN_DIMENSIONS})
    add_library(${name}${d}D STATIC ${A_SOURCES})
    target_include_directories(${name}${d}D PUBLIC ${PROJECT_SOURCE_DIR}/src ${A_INCLUDES})
    target_compile_definitions(${name}${d}D PUBLIC OCULEN_DIMENSION=${d})
    list(TRANSFORM A_DIM_LINKS APPEND ${d}D OUTPUT_VARIABLE dim_links)
    target_link_libraries(${name}${d}D PUBLIC ${dim_links} ${A_LINKS})
  endforeach()
endfunction()

# oc_add_dimension_executable(NAME SOURCES ... [LINKS ...] [DIM_LINKS ...])
# gives NAME3D and NAME2D.
function(oc_add_dimension_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS;DIM_LINKS" ${ARGN})
  foreach(d ${OCULEN_DIMENSIONS})
    add_executable(${name}${d}D ${A_SOURCES})
    target_compile_definitions(${name}${d}D PRIVATE OCULEN_DIMENSION=${d})
    target_include_directories(${name}${d}D PRIVATE ${PROJECT_SOURCE_DIR}/src)
    list(TRANSFORM A_DIM_LINKS APPEND ${d}D OUTPUT_VARIABLE dim_links)
    target_link_libraries(${name}${d}D PRIVATE ${dim_links} ${A_LINKS})
  endforeach()
endfunction()

# A GoogleTest case that calls GTEST_SKIP counts as skipped, not passed.
set(OCULEN_GTEST_SKIP SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# oc_add_test(NAME SOURCES ... [LINKS ...] [PROPERTIES ...])
# One GoogleTest executable; every test case runs in its own process.
function(oc_add_test name)
  if(OCULEN_FUZZ)
    return()  # the fuzz build holds only the fuzz targets
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LINKS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LINKS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}."
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES ${OCULEN_GTEST_SKIP} ${A_PROPERTIES})
endfunction()

# oc_add_dimension_test(NAME SOURCES ... [LINKS ...] [DIM_LINKS ...])
# gives NAME3D and NAME2D, both discovered by CTest.
function(oc_add_dimension_test name)
  if(OCULEN_FUZZ)
    return()  # the fuzz build holds only the fuzz targets
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LINKS;DIM_LINKS;PROPERTIES" ${ARGN})
  foreach(d ${OCULEN_DIMENSIONS})
    add_executable(${name}${d}D ${A_SOURCES})
    target_compile_definitions(${name}${d}D PRIVATE OCULEN_DIMENSION=${d})
    target_include_directories(${name}${d}D PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    list(TRANSFORM A_DIM_LINKS APPEND ${d}D OUTPUT_VARIABLE dim_links)
    target_link_libraries(${name}${d}D PRIVATE ${dim_links} ${A_LINKS} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name}${d}D DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}${d}D."
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES ${OCULEN_GTEST_SKIP} ${A_PROPERTIES})
  endforeach()
endfunction()

# oc_add_fuzzer(NAME SOURCES ... [LINKS ...] [SECONDS n] [SEEDS dir])
# A libFuzzer target, built only with OCULEN_FUZZ (clang). CTest runs it for
# a bounded time (default 30 s) on a corpus in its build folder, which
# starts empty; with SEEDS the inputs of that checked-in folder (relative to
# the calling folder) are run first and seed the corpus, the folder itself
# left unchanged. The runs start from OCULEN_FUZZ_SEED, so that a test run
# explores the same inputs on every machine (in the order it gets through
# them); 0 lets each run choose its own seed.
set(OCULEN_FUZZ_SEED 1 CACHE STRING "libFuzzer seed of the fuzz tests (0: a fresh one each run)")
function(oc_add_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS;SEEDS" "SOURCES;LINKS" ${ARGN})
  if(NOT OCULEN_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LINKS})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds)
  if(A_SEEDS)
    get_filename_component(seeds ${A_SEEDS} ABSOLUTE)
    if(NOT IS_DIRECTORY ${seeds})
      message(FATAL_ERROR "oc_add_fuzzer(${name}): no seed folder ${seeds}")
    endif()
  endif()
  # libFuzzer writes new inputs to the first folder only.
  add_test(NAME fuzz.${name}
           COMMAND ${name} -seed=${OCULEN_FUZZ_SEED} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -timeout=10 ${corpus} ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# oc_add_benchmark(NAME SOURCES ... [LINKS ...]): a Google Benchmark program,
# never run by CTest.
function(oc_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LINKS} benchmark::benchmark)
endfunction()

# Every folder's CMakeLists.txt includes the module files beside it, so that
# each module owns one `<module>.cmake` and no two modules edit one file.
macro(oc_include_modules)
  file(GLOB _oc_modules CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _oc_modules)
  foreach(_m ${_oc_modules})
    include(${_m})
  endforeach()
endmacro()

# ... and every sub-folder that has a CMakeLists.txt.
macro(oc_add_subfolders)
  file(GLOB _oc_children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _oc_children)
  foreach(_c ${_oc_children})
    if(IS_DIRECTORY ${_c} AND EXISTS ${_c}/CMakeLists.txt)
      add_subdirectory(${_c})
    endif()
  endforeach()
endmacro()
