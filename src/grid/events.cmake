# The event scheduler (dimension-independent).
oc_add_library(oc_events SOURCES ${CMAKE_CURRENT_LIST_DIR}/events.cpp LINKS oc_base)
