# Compiles folders of the repository into the program, byte for byte.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(nexadel_embed_trees out_var)
  set(inputs "")
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE folder_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*)
    list(APPEND inputs ${folder_files})
  endforeach()
  set(output ${CMAKE_BINARY_DIR}/generated/embedded_files.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/embed_tree.py ${output} ${CMAKE_SOURCE_DIR} ${ARGN}
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_tree.py
    COMMENT "Embedding ${ARGN}"
    VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
