# The display server (dimension-independent): it leaves the viewer's
# capture record, command language and interface table, which differ per
# dimension, to the viewer library that the program links beside it.
set(OCULEN_MAX_SUBSCRIPTIONS 256 CACHE STRING
    "Most commands one client may be subscribed to at once")
set(OCULEN_MAX_SUBSCRIPTION_BYTES 4194304 CACHE STRING
    "Most bytes of command text one client's subscriptions may hold together")
set(OCULEN_MAX_RESULT_BYTES 268435456 CACHE STRING
    "Largest result frame a command may give, in bytes; a larger result fails the command")
oc_add_library(oc_display
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/display.cpp
    ${CMAKE_CURRENT_LIST_DIR}/display_replay.cpp
  LINKS oc_base oc_ws oc_events)
target_compile_definitions(oc_display PRIVATE
  OCULEN_MAX_SUBSCRIPTIONS=${OCULEN_MAX_SUBSCRIPTIONS}
  OCULEN_MAX_SUBSCRIPTION_BYTES=${OCULEN_MAX_SUBSCRIPTION_BYTES}
  OCULEN_MAX_RESULT_BYTES=${OCULEN_MAX_RESULT_BYTES})

# The start-up state of the servers, per dimension; the viewer comes after
# the display server, which leaves its symbols open.
oc_add_dimension_library(oc_startup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
  LINKS oc_display oc_events
  DIM_LINKS oc_grid)
foreach(d ${OCULEN_DIMENSIONS})
  target_link_libraries(oc_startup${d}D PUBLIC oc_view${d}D)
endforeach()

# The servers oculen3D and oculen2D.
if(NOT OCULEN_FUZZ)
  oc_add_dimension_executable(oculen
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/oculen.cpp
    LINKS oc_display oc_events
    DIM_LINKS oc_startup oc_dump oc_utils oc_wavelet oc_grid)
endif()
