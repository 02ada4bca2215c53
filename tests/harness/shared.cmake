# What the tests and the fuzz targets share: the changed-bytes checker and
# the ar writer (header only). Included by tests/CMakeLists.txt and
# fuzz/CMakeLists.txt; the fuzz preset builds without the tests, so this
# file stands on its own and needs nothing but the standard library.
include_guard(GLOBAL)

add_library(hdrmend_test_shared STATIC ${CMAKE_CURRENT_LIST_DIR}/changed_bytes.cpp)
target_include_directories(hdrmend_test_shared PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(hdrmend_test_shared PRIVATE ${HDRMEND_WARNINGS})
