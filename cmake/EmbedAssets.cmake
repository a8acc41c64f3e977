# lorvane_embed_assets(TARGET DIR): a static library holding the files of DIR
# as the table of embedded interface files.
function(lorvane_embed_assets target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND embed_assets "${dir}" "${out}"
    DEPENDS embed_assets ${files}
    COMMENT "Embedding interface files of ${dir}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_link_libraries(${target} PUBLIC lorvane_launcher)
endfunction()
