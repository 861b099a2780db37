# cmake -DEXE=<program> -DLIBRARY=<soname prefix> -P CheckNotNeeded.cmake
# Warns when the program loads LIBRARY at start although it is meant to load
# it on first use, and names the functions that bring it back.
execute_process(COMMAND readelf -d --dyn-syms -W ${EXE} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  return()
endif()
if(_out MATCHES "NEEDED\\)[^\n]*\\[${LIBRARY}")
  string(REGEX MATCHALL "UND [a-z_0-9]+@CURL[A-Z_0-9]*" _syms "${_out}")
  list(TRANSFORM _syms REPLACE "UND " "")
  message(WARNING "${EXE} loads ${LIBRARY} at start; calls not routed through "
    "pkg/main/lazy_curl.cpp: ${_syms}")
endif()
