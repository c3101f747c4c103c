# nq_embed_tree(<target> DIR <dir> PREFIX <name> FUNCTION <qualified function>
#               [STAMP <file> STAMP_TARGET <target>])
#
# Builds the static library <target> that embeds every file below <dir> (dot
# files included) as a read-only nq::embed::Tree whose file names begin with
# "<name>/", returned by `const nq::embed::Tree& <function>()`. The bytes go in
# through the assembler's .incbin, so the size of the tree costs no compile time.
# A tree that a build step fills (the front end's export) names that step and
# the stamp it rewrites whenever the tree changes: the tree is embedded again
# when the stamp changes, and its files are not listed when cmake runs.
include_guard(GLOBAL)

function(nq_embed_tree target)
  cmake_parse_arguments(E "" "DIR;PREFIX;FUNCTION;STAMP;STAMP_TARGET" "" ${ARGN})
  if(NOT E_DIR OR NOT E_FUNCTION)
    message(FATAL_ERROR "nq_embed_tree: DIR and FUNCTION are required")
  endif()
  if(E_STAMP)
    set(files ${E_STAMP})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${E_DIR}/*")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(gen ${PROJECT_SOURCE_DIR}/tools/embed/embed_tree.py)
  add_custom_command(
    OUTPUT ${out}.cc ${out}.bin
    COMMAND ${Python3_EXECUTABLE} ${gen} --dir ${E_DIR} --prefix "${E_PREFIX}" --function ${E_FUNCTION}
            --cc ${out}.cc --bin ${out}.bin
    DEPENDS ${files} ${gen}
    COMMENT "Embedding ${E_DIR} into ${target}"
    VERBATIM)
  set_source_files_properties(${out}.cc PROPERTIES OBJECT_DEPENDS ${out}.bin)
  add_library(${target} STATIC ${out}.cc)
  target_link_libraries(${target} PUBLIC nq_core)
  if(E_STAMP_TARGET)
    add_dependencies(${target} ${E_STAMP_TARGET})
  endif()
endfunction()
