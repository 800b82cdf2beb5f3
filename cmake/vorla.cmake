# Helpers that keep each folder's CMakeLists short: a folder's sources are every *.cc in it (tests and
# program entry files excepted), and its tests are every *_test.cc in it, built into one test program.

# vorla_sources(<out-var> <dir> [RECURSE]): the non-test sources of <dir>.
function(vorla_sources out dir)
  set(mode GLOB)
  if("RECURSE" IN_LIST ARGN)
    set(mode GLOB_RECURSE)
  endif()
  file(${mode} srcs CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.cpp ${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "_test\\.(cc|cpp)$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.(cc|cpp)$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# vorla_tests(<name> <dir> [RECURSE] [TEST_PROPERTIES <property> <value>...] LIBS <libs...>): one GoogleTest
# program from the *_test.cc of <dir>; TEST_PROPERTIES are set on each of its tests.
function(vorla_tests name dir)
  if(NOT VORLA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "RECURSE" "" "LIBS;TEST_PROPERTIES" ${ARGN})
  set(mode GLOB)
  if(T_RECURSE)
    set(mode GLOB_RECURSE)
  endif()
  file(${mode} srcs CONFIGURE_DEPENDS ${dir}/*_test.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Parameterised cases carry names of their own; without NO_PRETTY_VALUES CMake would append the printed
  # parameter (raw bytes with addresses for structs) to the test's name.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300 ${T_TEST_PROPERTIES}
                       ENVIRONMENT "VORLA_BIN=${CMAKE_BINARY_DIR}/bin;VORLA_SOURCE=${CMAKE_SOURCE_DIR}")
endfunction()

# vorla_library(<name> <dir> [RECURSE] [OBJECT] LIBS <libs...>): a library of the sources of <dir>; an
# interface library while the folder has headers only. Everything includes from the project root.
function(vorla_library name dir)
  cmake_parse_arguments(L "RECURSE;OBJECT" "" "LIBS" ${ARGN})
  if(L_RECURSE)
    vorla_sources(srcs ${dir} RECURSE)
  else()
    vorla_sources(srcs ${dir})
  endif()
  if(srcs)
    if(L_OBJECT)
      add_library(${name} OBJECT ${srcs})
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
endfunction()

# vorla_unity_skip(<dir> <files...>): files of <dir> compiled each by itself, outside the unity batches
# (VORLA_UNITY), because a file-local name of theirs (a log(), a kPage, a test constant) is also defined by
# another file of the same target.
function(vorla_unity_skip dir)
  list(TRANSFORM ARGN PREPEND ${dir}/)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
