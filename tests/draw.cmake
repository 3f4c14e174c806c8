# The drawing commands, captured and rendered, in both dimension builds.
if(NOT OCULEN_FUZZ)
  oc_add_dimension_library(oc_draw_fixture
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw/draw_fixture.cpp
    INCLUDES ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/view ${PROJECT_SOURCE_DIR}/tests/draw
    DIM_LINKS oc_draw oc_view_fixture)
endif()

oc_add_dimension_test(draw_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/draw/draw_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draw/draw3d_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/draw/draw2d_test.cpp
  DIM_LINKS oc_draw oc_draw_fixture)

# The merged tree defines multigrid_debug twice (grid/multigrid-common.cpp
# and grid/wavelet.cpp); until one of them goes, let the drawing tests link.
if(NOT OCULEN_FUZZ)
  foreach(d ${OCULEN_DIMENSIONS})
    target_link_options(draw_test${d}D PRIVATE -Wl,--allow-multiple-definition)
  endforeach()
endif()
