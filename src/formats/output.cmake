# Image output through converter pipes (dimension-independent).
oc_add_library(oc_output SOURCES ${CMAKE_CURRENT_LIST_DIR}/output.cpp LINKS oc_base)
set(OCULEN_ANIMATION_CONVERTERS_MAX 16 CACHE STRING
    "Animation converters that may run at once (overridden by OCULEN_ANIMATION_CONVERTERS_MAX at start)")
target_compile_definitions(oc_output PRIVATE
  OCULEN_ANIMATION_CONVERTERS_MAX=${OCULEN_ANIMATION_CONVERTERS_MAX})
