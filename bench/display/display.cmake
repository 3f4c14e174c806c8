# Result-frame streaming of the display server, beside an assembled frame.
if(TARGET oc_fake_viewer)
  oc_add_benchmark(display_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_bench.cpp
    LINKS oc_display oc_fake_viewer oc_ws)
endif()
