# Delay-loaded system DLLs for a Windows program built with MinGW-w64.
#
# Each DLL named is loaded on the first call into it instead of at start: under
# Wine above all, loading USER32, SHELL32, CRYPT32 and the like costs more than
# the rest of a start, and the stdio mode calls none of them. For each one an
# import library that says so is made at configure time with dlltool, from every
# function the MinGW import library names, into a folder searched before the
# toolchain's own: every "-l<dll>" of the target's link line then finds it.
function(nexadel_delay_load target)
  set(folder ${CMAKE_BINARY_DIR}/delayload)
  file(MAKE_DIRECTORY ${folder})
  string(REGEX REPLACE "-gcc(-posix)?$" "" _prefix ${CMAKE_C_COMPILER})
  find_program(_dlltool ${_prefix}-dlltool REQUIRED)
  find_program(_nm ${_prefix}-nm REQUIRED)
  foreach(dll IN LISTS ARGN)
    find_library(_import_${dll} NAMES lib${dll}.a REQUIRED)
    set(import ${_import_${dll}})
    set(output ${folder}/lib${dll}.a)
    if(NOT EXISTS ${output} OR ${import} IS_NEWER_THAN ${output})
      execute_process(COMMAND ${_dlltool} --identify ${import} OUTPUT_VARIABLE dll_name
        OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND ${_nm} -g --defined-only ${import} OUTPUT_VARIABLE symbols ERROR_QUIET
        COMMAND_ERROR_IS_FATAL ANY)
      string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
      list(TRANSFORM imports REPLACE " I __imp_" "")
      list(REMOVE_DUPLICATES imports)
      list(JOIN imports "\n" exports)
      file(WRITE ${folder}/${dll}.def "LIBRARY ${dll_name}\nEXPORTS\n${exports}\n")
      execute_process(COMMAND ${_dlltool} -d ${folder}/${dll}.def -y ${output} COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
  target_link_options(${target} PRIVATE -L${folder})
endfunction()
