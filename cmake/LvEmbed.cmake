# lv_embed(<target> NAMESPACE <ns> FILES <name>=<path> ...)
# Turns each file into a byte array in a generated source added to <target>:
#   namespace <ns> { extern const std::string_view <name>; }
# The bytes are read at build time; nothing is read from disk at run time.
set(LV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(lv_embed target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  foreach(entry IN LISTS ARG_FILES)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 path)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${path} -DOUT=${out} -DNAME=${name} -DNS=${ARG_NAMESPACE}
              -P ${LV_EMBED_SCRIPT}
      DEPENDS ${path} ${LV_EMBED_SCRIPT}
      COMMENT "Embedding ${name}")
    target_sources(${target} PRIVATE ${out})
  endforeach()
endfunction()
