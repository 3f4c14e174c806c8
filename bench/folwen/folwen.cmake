# docweave's conversion rate on a large generated C source and a large wiki
# page, beside a flex scanner that only copies its input line by line, and
# its time on the hostile pages that once took quadratic time.
find_package(FLEX 2.6 REQUIRED)
flex_target(line_copier ${CMAKE_CURRENT_LIST_DIR}/line_copier.l ${CMAKE_CURRENT_BINARY_DIR}/line_copier.cpp
            COMPILE_FLAGS -Cf)
set_source_files_properties(${FLEX_line_copier_OUTPUTS} PROPERTIES
  COMPILE_OPTIONS "-Wno-unused-function;-Wno-sign-compare;-Wno-misleading-indentation")
oc_add_benchmark(folwen_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/folwen_bench.cpp ${FLEX_line_copier_OUTPUTS}
  LINKS folwen_docweave)
