# libcurl and prometheus-cpp, built from their Debian source packages by
# scripts/build-dep.sh as static archives with only the features we use.
# Debian ships no static prometheus-cpp, and its static libcurl needs
# Kerberos, LDAP, nghttp2, libpsl and more, which have no static archives.
# The builds are cached outside the source tree (see the script), so only
# the first configure on a machine pays for them.
#
# Defines CURL::libcurl, prometheus-cpp::core and vantrel::cares. Call after
# find_package(OpenSSL) and find_package(ZLIB).

# The script asks apt for the Debian version, which takes a second or more;
# a build folder remembers the answer for as long as the script is the same,
# no package was installed, upgraded or removed and no package list changed
# since (the versions the libraries are compiled against are part of the
# script's answer), and its result is still there. Any such change makes the
# build configure again.
file(SHA256 ${CMAKE_SOURCE_DIR}/scripts/build-dep.sh _vantrel_build_dep_hash)
foreach(_f IN ITEMS /var/lib/dpkg/status /var/lib/apt/lists)
  if(EXISTS ${_f})
    file(TIMESTAMP ${_f} _t "%s" UTC)
    string(APPEND _vantrel_build_dep_hash " ${_t}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_f})
  endif()
endforeach()
# The compilers that build these libraries. A build folder with another
# compiler for our own code (the sanitizer builds use clang) can still link
# the archives the ordinary build made: C and the same C++ library.
set(VANTREL_DEPS_CC "${CMAKE_C_COMPILER}" CACHE FILEPATH "C compiler for libraries built from source")
set(VANTREL_DEPS_CXX "${CMAKE_CXX_COMPILER}" CACHE FILEPATH "C++ compiler for libraries built from source")
# A cross build hands its toolchain file on, so the libraries are built for
# the target too (and cached apart from the native ones).
set(_vantrel_deps_env CC=${VANTREL_DEPS_CC} CXX=${VANTREL_DEPS_CXX})
if(CMAKE_CROSSCOMPILING)
  list(APPEND _vantrel_deps_env VANTREL_DEPS_TOOLCHAIN=${CMAKE_TOOLCHAIN_FILE})
endif()
function(_vantrel_source_dep name out)
  set(_var VANTREL_DEP_${name})
  string(MAKE_C_IDENTIFIER ${_var} _var)
  if(DEFINED CACHE{${_var}} AND "${${_var}_SCRIPT}" STREQUAL "${_vantrel_build_dep_hash}"
     AND EXISTS "${${_var}}/.done")
    set(${out} "${${_var}}" PARENT_SCOPE)
    return()
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${_vantrel_deps_env}
      bash ${CMAKE_SOURCE_DIR}/scripts/build-dep.sh ${name}
    OUTPUT_VARIABLE _out RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "building ${name} from its Debian source package failed")
  endif()
  string(REGEX REPLACE ".*\n" "" _out "${_out}")
  message(STATUS "${name}: ${_out}")
  set(${_var} "${_out}" CACHE INTERNAL "")
  set(${_var}_SCRIPT "${_vantrel_build_dep_hash}" CACHE INTERNAL "")
  set(${out} "${_out}" PARENT_SCOPE)
endfunction()

# VANTREL_SOURCE_DEPS: "<name>=<Debian version>" of each library built here,
# read from its cache folder's name (<name>-<version>-<hash>).
set(VANTREL_SOURCE_DEPS)
function(_vantrel_source_dep_version name prefix)
  get_filename_component(_leaf "${prefix}" NAME)
  if(NOT _leaf MATCHES "^${name}-(.+)-[0-9a-f]+$")
    message(FATAL_ERROR "cannot read the version of ${name} from ${prefix}")
  endif()
  set(VANTREL_SOURCE_DEPS ${VANTREL_SOURCE_DEPS} "${name}=${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# c-ares, the resolver of libcurl, gRPC and sdk/netdb: one copy for all.
find_library(VANTREL_CARES_ARCHIVE NAMES libcares.a REQUIRED)
add_library(vantrel::cares STATIC IMPORTED)
set_target_properties(vantrel::cares PROPERTIES IMPORTED_LOCATION "${VANTREL_CARES_ARCHIVE}")

_vantrel_source_dep(curl _curl)
_vantrel_source_dep_version(curl "${_curl}")
# sdk_netdb after libcurl: it makes libcurl's c-ares channels, with the
# resolver options read as the C library reads them (sdk/netdb/channel.h).
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${_curl}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_curl}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;vantrel::cares;sdk_netdb;Threads::Threads")

_vantrel_source_dep(prometheus-cpp _prometheus)
_vantrel_source_dep_version(prometheus-cpp "${_prometheus}")
find_package(prometheus-cpp CONFIG REQUIRED PATHS "${_prometheus}" NO_DEFAULT_PATH)
