# Dimension-independent foundations: internal checks, the fatal-error path,
# the process layer, worker threads, Array and the pipe and clean-up
# registries, settings.
oc_add_library(oc_base SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fatal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp)
target_compile_definitions(oc_base PRIVATE OCULEN_THREADS_DEFAULT=${OCULEN_THREADS})
find_package(Threads REQUIRED)
target_link_libraries(oc_base PUBLIC Threads::Threads)
