# Links gRPC, protobuf and Abseil from their static archives instead of the
# shared libraries (about 60 of them, most of them Abseil's). Each shared
# library costs the process start a mapping, its relocations and a place in
# every symbol lookup's search list; from the archives the linker takes only
# the objects the program uses and binds them at link time.
#
# OpenSSL, zlib and the C/C++ runtime stay shared: libcurl (and
# cpp-httplib) load them anyway, and one copy of each must serve everybody.
#
# Call after find_package(Protobuf) and pkg_check_modules(GRPCPP ... grpc++).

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

  # gRPC: the static link list from pkg-config, in its order.
  set(_libs)
  foreach(_name IN LISTS GRPCPP_STATIC_LIBRARIES)
    if(_name STREQUAL "ssl")
      list(APPEND _libs OpenSSL::SSL)
    elseif(_name STREQUAL "crypto")
      list(APPEND _libs OpenSSL::Crypto)
    elseif(_name STREQUAL "z")
      list(APPEND _libs ZLIB::ZLIB)
    elseif(_name STREQUAL "pthread")
      list(APPEND _libs Threads::Threads)
    elseif(_name MATCHES "^(dl|rt|atomic|m)$")
      list(APPEND _libs ${_name})
    elseif(_name MATCHES "^absl_(.+)$" AND TARGET absl::${CMAKE_MATCH_1})
      list(APPEND _libs absl::${CMAKE_MATCH_1})
    else()
      _vantrel_static_archive(_a ${_name})
      if(NOT _a)
        message(FATAL_ERROR "no static archive for ${_name} (needed by grpc++)")
      endif()
      list(APPEND _libs "${_a}")
    endif()
  endforeach()
  set_target_properties(PkgConfig::GRPCPP PROPERTIES INTERFACE_LINK_LIBRARIES "${_libs}")
endfunction()
