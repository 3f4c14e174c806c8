# Image output through converter pipes (dimension-independent).
oc_add_library(oc_output SOURCES ${CMAKE_CURRENT_LIST_DIR}/output.cpp LINKS oc_base)
