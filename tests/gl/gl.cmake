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
