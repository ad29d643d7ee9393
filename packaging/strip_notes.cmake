# Run by CPack once the packages' files are staged: drops the compiler's .comment and
# the bare .note sections from the staged programs and the extension, as Debian's own
# packaging does (CPack's strip keeps them). The build id stays.
file(GLOB_RECURSE staged LIST_DIRECTORIES false
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/bin/*" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.so")
foreach(file IN LISTS staged)
  execute_process(COMMAND "${CPACK_STRIP_PROGRAM}" --remove-section=.comment --remove-section=.note "${file}"
    RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip ${file}: ${error}")
  endif()
endforeach()
