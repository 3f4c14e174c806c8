# Grid tests run in both dimension builds. The fixture library gives later
# modules' tests the same start-up state.
if(NOT OCULEN_FUZZ)
  oc_add_dimension_library(oc_grid_fixture
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/grid_fixture.cpp
    INCLUDES ${PROJECT_SOURCE_DIR}/tests/grid
    LINKS GTest::gtest
    DIM_LINKS oc_grid)
endif()

oc_add_dimension_test(grid_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mempool_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fields_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cache_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boundary_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stencil_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/refine_test.cpp
  DIM_LINKS oc_grid oc_grid_fixture)
