# Writes the package's README: the administrators' section of the
# repository's README.md, between its "admin:begin" and "admin:end" marks.
#
#   cmake -DIN=<README.md> -DOUT=<package README.md> -DPLUGIN_ID=<id> -DPLUGIN_VERSION=<v>
#         -P WritePackageReadme.cmake
file(READ ${IN} _text)
string(FIND "${_text}" "<!-- admin:begin -->" _begin)
string(FIND "${_text}" "<!-- admin:end -->" _end)
if(_begin EQUAL -1 OR _end EQUAL -1 OR _end LESS _begin)
  message(FATAL_ERROR "${IN}: no administrators' section between admin:begin and admin:end")
endif()
string(LENGTH "<!-- admin:begin -->" _mark)
math(EXPR _begin "${_begin} + ${_mark}")
math(EXPR _len "${_end} - ${_begin}")
string(SUBSTRING "${_text}" ${_begin} ${_len} _section)
string(STRIP "${_section}" _section)
# The section's headings are one level down in the repository's README.
string(REGEX REPLACE "(^|\n)#(#+ )" "\\1\\2" _section "${_section}")
file(WRITE ${OUT} "# ${PLUGIN_ID} ${PLUGIN_VERSION}\n\n${_section}\n")
