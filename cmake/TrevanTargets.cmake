# Helpers that keep the per-folder CMakeLists.txt files to one line a target.

# trevan_plugin(<library name> SOURCES ... [LIBS ...])
# Builds a plug-in shared library as the runtime finds it: lib<name>.so in the library folder.
function(trevan_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${P_SOURCES})
  target_link_libraries(${name} PRIVATE trevan::platform ${P_LIBS})
endfunction()

# trevan_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest executable registered with CTest, run from its build folder.
function(trevan_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE trevan::platform GTest::gtest GTest::gtest_main ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
    TREVAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TREVAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
