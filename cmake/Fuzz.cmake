# Fuzzing. With VELTRIX_FUZZ=ON (clang only) every library is built with
# libFuzzer's coverage hooks and AddressSanitizer + UndefinedBehaviorSanitizer,
# and the targets under fuzz/ link libFuzzer's main. Without it the same
# targets are built as replay programs that ctest runs over fuzz/corpus.
option(VELTRIX_FUZZ "build the fuzz targets with libFuzzer and sanitizers (clang)" OFF)

if(VELTRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELTRIX_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  if(VELTRIX_SANITIZE)
    message(FATAL_ERROR "VELTRIX_FUZZ brings its own sanitizers; leave VELTRIX_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # clang 14 cannot use libstdc++ 12's std::source_location (applog's
  # call-site capture); a small stand-in is force-included into C++ sources.
  string(APPEND CMAKE_CXX_FLAGS " -include ${PROJECT_SOURCE_DIR}/fuzz/compat/source_location.h")
endif()

# veltrix_fuzz_target(<name> DEPS ...): fuzz/<name>.cpp as a libFuzzer
# program (VELTRIX_FUZZ) or as a replay program with the ctest
# "fuzz_replay.<name>" over fuzz/corpus/<name>.
function(veltrix_fuzz_target name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} veltrix_warnings)
  if(VELTRIX_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(${name} PRIVATE VELTRIX_LIBFUZZER=1)
    add_dependencies(fuzz_targets ${name})
  else()
    target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/replay_main.cpp)
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
  endif()
endfunction()
