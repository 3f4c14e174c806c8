# Tests of the software rendering library.
oc_add_test(gl_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tiny_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fb_tiny_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trackball_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/polygonize_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/font_test.cpp
  LINKS oc_gl PNG::PNG)

# The comparison with Mesa's off-screen renderer is a program of its own,
# since both implementations define the GL names; without Mesa it builds
# against a stand-in that makes the test skip.
if(NOT OCULEN_FUZZ)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(OSMESA QUIET IMPORTED_TARGET osmesa)
  endif()
  if(OSMESA_FOUND)
    add_library(oc_gl_mesa_scene STATIC ${CMAKE_CURRENT_LIST_DIR}/mesa_render.cpp)
    target_link_libraries(oc_gl_mesa_scene PUBLIC PkgConfig::OSMESA)
  else()
    message(STATUS "OSMesa not found: the comparison with Mesa will be skipped")
    add_library(oc_gl_mesa_scene STATIC ${CMAKE_CURRENT_LIST_DIR}/mesa_missing.cpp)
  endif()
  target_include_directories(oc_gl_mesa_scene PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  oc_add_test(gl_mesa_compare_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mesa_compare_test.cpp
    LINKS oc_gl oc_gl_mesa_scene)
endif()

# The tables generated from data/gl are checked in: each must be what its
# generator makes of the data now, and the font's must carry the licence
# notice of the font data.
if(NOT OCULEN_FUZZ)
  find_program(OCULEN_AWK awk REQUIRED)
  foreach(table "stroke-font;stroke-mono-roman;og_stroke_mono_roman;Permission is hereby granted"
                "mc-tables;marching-cubes-tables;polygonize_tables;")
    list(GET table 0 generator)
    list(GET table 1 data)
    list(GET table 2 source)
    list(GET table 3 notice)
    set(notice_arg)
    if(notice)
      set(notice_arg "-DMUST_CONTAIN=${notice}")
    endif()
    add_test(NAME gl.generated.${source}
             COMMAND ${CMAKE_COMMAND} -DAWK=${OCULEN_AWK}
                     -DGENERATOR=${PROJECT_SOURCE_DIR}/data/gl/gen-${generator}.awk
                     -DDATA=${PROJECT_SOURCE_DIR}/data/gl/${data}.txt
                     -DSOURCE=${PROJECT_SOURCE_DIR}/src/gl/${source}.cpp ${notice_arg}
                     -P ${PROJECT_SOURCE_DIR}/cmake/check-generated.cmake)
  endforeach()
endif()

oc_add_fuzzer(tiny_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tiny_fuzz.cpp LINKS oc_gl SECONDS 20
              SEEDS ${CMAKE_CURRENT_LIST_DIR}/corpus/tiny_fuzz)
