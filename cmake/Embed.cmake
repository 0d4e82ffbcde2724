# Carrying files inside the program.
#
# veltrix_embed_dir(<target> FUNCTION <name> DIR <folder> STAMP <file> [DEPENDS ...])
#   A static library whose one generated source defines
#   `const std::vector<veltrix::platform::EmbeddedFile>& <name>()` holding every
#   file below <folder> (path, MIME type, bytes). The source is regenerated when
#   <file> (touched by whatever fills the folder) or DEPENDS change, and only
#   rewritten when its text changes.
#
# veltrix_embed_page(<target>)
#   Builds the page (frontend/, `npm run build`) into the build folder and
#   carries its files: <target> defines veltrix::platform::EmbeddedPage().
#   Runs again only when a file of the page project changed.
include_guard(GLOBAL)

set(VELTRIX_EMBED_DIR ${CMAKE_CURRENT_LIST_DIR})

if(NOT TARGET veltrix_embed_gen)
  add_executable(veltrix_embed_gen ${VELTRIX_EMBED_DIR}/embed_gen.cpp)
endif()

function(veltrix_embed_dir target)
  cmake_parse_arguments(A "" "FUNCTION;DIR;STAMP" "DEPENDS" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}_files.cpp)
  add_custom_command(
    OUTPUT ${gen}
    COMMAND veltrix_embed_gen ${gen} platform/embedded_files.h veltrix::platform ${A_FUNCTION} ${A_DIR}
    DEPENDS veltrix_embed_gen ${A_STAMP} ${A_DEPENDS}
    COMMENT "Embedding ${A_DIR}"
    VERBATIM)
  add_library(${target} ${VELTRIX_LIBRARY_TYPE} ${gen})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

function(veltrix_embed_page target)
  set(frontend ${PROJECT_SOURCE_DIR}/frontend)
  set(out ${PROJECT_BINARY_DIR}/frontend-dist)
  set(stamp ${PROJECT_BINARY_DIR}/frontend-dist.stamp)
  find_program(VELTRIX_NPM npm)
  find_program(VELTRIX_NODE node)
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
       ${frontend}/src/* ${frontend}/public/*)
  set(page_inputs ${page_sources})
  foreach(f index.html package.json package-lock.json vite.config.ts tsconfig.json
            node_modules/.package-lock.json)
    if(EXISTS ${frontend}/${f})
      list(APPEND page_inputs ${frontend}/${f})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DNPM=${VELTRIX_NPM} -DNODE=${VELTRIX_NODE}
            -DFRONTEND=${frontend} -DOUT=${out} -DSTAMP=${stamp}
            -P ${VELTRIX_EMBED_DIR}/BuildPage.cmake
    DEPENDS ${page_inputs} ${VELTRIX_EMBED_DIR}/BuildPage.cmake
    COMMENT "Building the page (npm run build)"
    VERBATIM)
  veltrix_embed_dir(${target} FUNCTION EmbeddedPage DIR ${out} STAMP ${stamp})
endfunction()
