# Helpers shared by every folder's CMakeLists.txt.

# veltrix_add_subdirectories(<dir>): adds every folder below <dir> (at any depth)
# that holds a CMakeLists.txt, in sorted order, without nesting.
function(veltrix_add_subdirectories dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS LIST_DIRECTORIES false
       RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${dir}/*CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    if(d MATCHES "node_modules")
      continue()
    endif()
    add_subdirectory(${PROJECT_SOURCE_DIR}/${d} ${PROJECT_BINARY_DIR}/${d})
  endforeach()
endfunction()

# veltrix_library(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# A library from the folder's .cpp files (or the given SOURCES): static, shared in
# a sanitizer tree (VELTRIX_LIBRARY_TYPE).
# Headers are included as "area/pkg/file.h" from src/.
function(veltrix_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT A_SOURCES)
    message(STATUS "veltrix: ${name} has no sources yet; skipped")
    return()
  endif()
  add_library(${name} ${VELTRIX_LIBRARY_TYPE} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} veltrix_warnings)
endfunction()

# veltrix_test(<name> [SOURCES ...] DEPS ... [LABELS ...] [ENV ...])
# One GoogleTest binary; every TEST becomes a ctest entry "<name>.<Suite>.<Case>".
function(veltrix_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT A_SOURCES)
    message(STATUS "veltrix: ${name} has no sources yet; skipped")
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main veltrix_warnings)
  target_compile_definitions(${name} PRIVATE
    VELTRIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELTRIX_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELTRIX_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/testdata")
  include(GoogleTest)
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_ENV)
    list(APPEND props ENVIRONMENT "${A_ENV}")
  endif()
  # Where a test keeps its HOMEs' logs for the secrets scan (support/artifacts.h);
  # a property of its own, as the discovered tests take one value per property.
  list(APPEND props ENVIRONMENT_MODIFICATION "VELTRIX_TEST_ARTIFACTS=set:${PROJECT_BINARY_DIR}/test-artifacts")
  # Listing a test program's cases runs it: under a sanitizer on a loaded
  # machine that start alone can take longer than the default 5 s.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ${props})
endfunction()

# veltrix_skipped_test(<name> <reason> [LABELS ...]): stands in for a test
# that cannot run on this machine because a program it needs was missing
# when the build was configured: ctest lists it as skipped, with
# "skipped: <reason>" as its output, instead of leaving it out unseen.
function(veltrix_skipped_test name reason)
  cmake_parse_arguments(A "" "" "LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
