# Writes the package's plugin.json from its template, with the version and
# the build date taken from the executable's own build-info record, so the
# manifest and the program can never disagree.
#
#   cmake -DEXE=<plugin executable> -DTEMPLATE=<plugin.json.in> -DOUT=<plugin.json>
#         -P WritePluginJson.cmake
execute_process(COMMAND ${EXE} -buildinfo OUTPUT_VARIABLE _record RESULT_VARIABLE _rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${EXE} -buildinfo failed (${_rc})")
endif()
string(JSON PLUGIN_ID GET "${_record}" pluginID)
string(JSON PLUGIN_VERSION GET "${_record}" version)
string(JSON _ms GET "${_record}" time)
math(EXPR _secs "${_ms} / 1000")
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set: the way to turn
# a given epoch into a date in CMake.
set(ENV{SOURCE_DATE_EPOCH} ${_secs})
string(TIMESTAMP PLUGIN_BUILD_DATE "%Y-%m-%d" UTC)
configure_file(${TEMPLATE} ${OUT} @ONLY)
