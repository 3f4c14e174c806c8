# The viewer core in both dimension builds: view record and saving,
# geometry capture, expression fields, command language and descriptors.
if(NOT OCULEN_FUZZ)
  oc_add_dimension_library(oc_view_fixture
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_fixture.cpp
    INCLUDES ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/viewer
    DIM_LINKS oc_view oc_snapshot_fixture)
endif()

oc_add_dimension_test(view_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/view_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vertexbuffer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/expression_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parse_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/interface_test.cpp
  DIM_LINKS oc_view oc_view_fixture oc_snapshot_gen)

# The command language under libFuzzer, for a bounded time.
oc_add_fuzzer(process_line_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_line_fuzz.cpp
  LINKS oc_view3D
  SECONDS 30)

# Expression fields under libFuzzer, for a bounded time.
oc_add_fuzzer(expression_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/expression_fuzz.cpp
  LINKS oc_view3D
  SECONDS 20)
