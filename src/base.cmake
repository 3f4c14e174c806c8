# Dimension-independent foundations: internal checks, the fatal-error path,
# the process layer, settings, Array and the pipe and clean-up registries.
oc_add_library(oc_base SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fatal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp)
