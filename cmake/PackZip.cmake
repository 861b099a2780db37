# Zips the package folder <DIST>/<FOLDER> (at the archive's top, with its
# directory entries) into ZIP, leaving out the files named in LEAVE_OUT
# (the executables of the other platforms, for a one-platform archive).
#
#   cmake -DDIST=<dir> -DFOLDER=<id> -DZIP=<file> [-DLEAVE_OUT=<name;...>] -P PackZip.cmake
file(REMOVE ${ZIP})
if(NOT LEAVE_OUT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip -- ${FOLDER}
    WORKING_DIRECTORY ${DIST} RESULT_VARIABLE _rc)
else()
  # A copy without those files (timestamps and modes kept), zipped and removed.
  get_filename_component(_name ${ZIP} NAME)
  set(_stage ${DIST}/.stage-${_name})
  file(REMOVE_RECURSE ${_stage})
  file(MAKE_DIRECTORY ${_stage})
  file(COPY ${DIST}/${FOLDER} DESTINATION ${_stage})
  foreach(_f IN LISTS LEAVE_OUT)
    file(REMOVE ${_stage}/${FOLDER}/${_f})
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip -- ${FOLDER}
    WORKING_DIRECTORY ${_stage} RESULT_VARIABLE _rc)
  file(REMOVE_RECURSE ${_stage})
endif()
if(NOT _rc EQUAL 0)
  file(REMOVE ${ZIP})
  message(FATAL_ERROR "packing ${ZIP} failed")
endif()
