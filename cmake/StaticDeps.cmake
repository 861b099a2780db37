# Links gRPC, protobuf and Abseil from their static archives instead of the
# shared libraries (about 60 of them, most of them Abseil's). From the
# archives the linker takes only the objects a program uses and binds them at
# link time.
#
# OpenSSL, zlib and the C/C++ runtime are linked by name: the shipped
# programs are linked -static (vantrel_static_executable below) and take
# their archives too; tests and benchmarks take the shared libraries, which
# cpp-httplib loads anyway, and one copy of each must serve everybody.
#
# Call after find_package(Protobuf) and pkg_check_modules(GRPCPP ... grpc++).

# vantrel_static_executable(<target>)
# A program we ship: one fully static executable that needs nothing of the
# machine it runs on (no loader, no C library, no name-service modules).
# The link fails on any warning, so that a call the C library can only serve
# with shared modules at run time (getaddrinfo, getpwnam, dlopen, iconv...)
# cannot slip in: static glibc warns about each. Without VANTREL_STATIC_EXE
# (sanitizer builds) the program is linked like any other. The unwind table
# index (--eh-frame-hdr, which a -static link leaves out) lets perf unwind
# the program's stacks and the unwinder find frames by binary search.
function(vantrel_static_executable target)
  if(NOT VANTREL_STATIC_EXE)
    return()
  endif()
  target_link_options(${target} PRIVATE -static LINKER:--fatal-warnings LINKER:--eh-frame-hdr)
  target_link_libraries(${target} PRIVATE sdk_static)
endfunction()

function(_vantrel_static_archive out name)
  find_library(_archive_${name} NAMES lib${name}.a
    HINTS ${GRPCPP_STATIC_LIBRARY_DIRS} NO_CACHE)
  set(${out} "${_archive_${name}}" PARENT_SCOPE)
endfunction()

function(vantrel_use_static_grpc)
  find_package(absl CONFIG REQUIRED)

  # Abseil: retarget the imported libraries (absl::base, ...) at the archives,
  # so that code linking absl:: targets directly shares the copy gRPC uses.
  get_directory_property(_imported IMPORTED_TARGETS)
  foreach(_t IN LISTS _imported)
    if(NOT _t MATCHES "^absl::(.+)$")
      continue()
    endif()
    get_target_property(_type ${_t} TYPE)
    if(NOT _type STREQUAL "SHARED_LIBRARY")
      continue()
    endif()
    _vantrel_static_archive(_a absl_${CMAKE_MATCH_1})
    if(NOT _a)
      message(FATAL_ERROR "no static archive for ${_t}")
    endif()
    get_target_property(_configs ${_t} IMPORTED_CONFIGURATIONS)
    foreach(_c IN LISTS _configs)
      set_target_properties(${_t} PROPERTIES IMPORTED_LOCATION_${_c} "${_a}")
    endforeach()
    set_target_properties(${_t} PROPERTIES IMPORTED_LOCATION "${_a}")
  endforeach()

  # protobuf
  _vantrel_static_archive(_pb protobuf)
  if(NOT _pb)
    message(FATAL_ERROR "no static archive for protobuf")
  endif()
  foreach(_p IN ITEMS IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG)
    get_target_property(_loc protobuf::libprotobuf ${_p})
    if(_loc)
      set_target_properties(protobuf::libprotobuf PROPERTIES ${_p} "${_pb}")
    endif()
  endforeach()

  # gRPC: the static link list from pkg-config, in its order. Each archive
  # becomes an imported library that depends on everything after it in the
  # list, so that CMake keeps that order when other targets name the same
  # libraries (zlib, OpenSSL): a static link resolves left to right.
  set(_libs)
  foreach(_name IN LISTS GRPCPP_STATIC_LIBRARIES)
    if(_name STREQUAL "ssl")
      set(_item OpenSSL::SSL)
    elseif(_name STREQUAL "crypto")
      set(_item OpenSSL::Crypto)
    elseif(_name STREQUAL "z")
      set(_item ZLIB::ZLIB)
    elseif(_name STREQUAL "pthread")
      set(_item Threads::Threads)
    elseif(_name STREQUAL "cares")
      set(_item vantrel::cares)
    elseif(_name MATCHES "^(dl|rt|atomic|m)$")
      set(_item ${_name})
    elseif(_name MATCHES "^absl_(.+)$" AND TARGET absl::${CMAKE_MATCH_1})
      set(_item absl::${CMAKE_MATCH_1})
    else()
      set(_item vantrel_grpc_dep::${_name})
      if(NOT TARGET ${_item})
        _vantrel_static_archive(_a ${_name})
        if(NOT _a)
          message(FATAL_ERROR "no static archive for ${_name} (needed by grpc++)")
        endif()
        add_library(${_item} STATIC IMPORTED)
        set_target_properties(${_item} PROPERTIES IMPORTED_LOCATION "${_a}")
      endif()
    endif()
    list(APPEND _libs ${_item})
  endforeach()
  list(REMOVE_DUPLICATES _libs)
  set(_rest ${_libs})
  foreach(_item IN LISTS _libs)
    list(REMOVE_AT _rest 0)
    if(_item MATCHES "^vantrel_grpc_dep::")
      set_target_properties(${_item} PROPERTIES INTERFACE_LINK_LIBRARIES "${_rest}")
    endif()
  endforeach()
  set_target_properties(PkgConfig::GRPCPP PROPERTIES INTERFACE_LINK_LIBRARIES "${_libs}")
endfunction()
