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
    ${CMAKE_CURRENT_LIST_DIR}/frame_pin_test.cpp
  DIM_LINKS oc_draw oc_draw_fixture oc_snapshot_gen)

# The frame digests once more on a single worker thread: the frames must
# not depend on how many threads share the loops (the run above uses the
# default, every core).
if(NOT OCULEN_FUZZ)
  foreach(d ${OCULEN_DIMENSIONS})
    add_test(NAME draw_test${d}D.FramePinOneThread
             COMMAND draw_test${d}D --gtest_filter=FramePin*.*
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(draw_test${d}D.FramePinOneThread PROPERTIES ENVIRONMENT OCULEN_THREADS=1)
  endforeach()
endif()
