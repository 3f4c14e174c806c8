# The display server's tests: in-process against a fake viewer on a port of
# their own; the servers' start-up, the Node and Chromium peers against the
# real programs (those bind 7100..7200 and take the port lock).
if(NOT OCULEN_FUZZ)
  set(dt ${CMAKE_CURRENT_LIST_DIR}/display)
  oc_add_library(oc_fake_viewer SOURCES ${dt}/fake_viewer.cpp LINKS oc_base)
  oc_add_test(display_test
    SOURCES ${dt}/display_test.cpp ${dt}/replay_test.cpp
    LINKS oc_display oc_fake_viewer oc_ws)
endif()
