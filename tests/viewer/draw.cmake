# The drawing commands, captured and rendered, in both dimension builds.
if(NOT OCULEN_FUZZ)
  oc_add_dimension_library(oc_draw_fixture
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_fixture.cpp
    INCLUDES ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/viewer
    DIM_LINKS oc_draw oc_view_fixture)
endif()

oc_add_dimension_test(draw_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/draw_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draw3d_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draw2d_test.cpp
  DIM_LINKS oc_draw oc_draw_fixture)
