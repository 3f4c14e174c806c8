# Speed of the software GL beside Mesa's softpipe and llvmpipe.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(OSMESA_BENCH QUIET IMPORTED_TARGET osmesa)
endif()
if(OSMESA_BENCH_FOUND)
  add_library(oc_gl_bench_mesa STATIC ${CMAKE_CURRENT_LIST_DIR}/gl_mesa.cpp)
  target_link_libraries(oc_gl_bench_mesa PUBLIC PkgConfig::OSMESA_BENCH)
  oc_add_benchmark(gl_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gl_bench.cpp
                   LINKS oc_gl oc_base oc_gl_bench_mesa)
endif()
