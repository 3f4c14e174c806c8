oc_add_test(base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/common_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fatal_test.cpp ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  LINKS oc_base)
