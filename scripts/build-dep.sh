#!/usr/bin/env bash
# build-dep.sh NAME
#
# Builds one library from its Debian source package as a static archive with
# only the features the plugin uses, installs it into a cache folder outside
# the source tree and prints that folder's path on its last line. The folder
# is named by the library, its Debian version and a hash of the build
# options (and of the compiler), so a second build of any worktree reuses it:
#
#   ${VANTREL_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantrel-deps}/NAME-VERSION-HASH
#
# Libraries: curl (HTTP and HTTPS over OpenSSL, zlib, the c-ares resolver;
# no other protocol, no IDN, HTTP/2, PSL, Kerberos, LDAP, SSH, brotli, zstd;
# no built-in trusted roots: the client looks for the system's itself)
# and prometheus-cpp (the core library only: no pull, no push, no civetweb).
# Called by cmake/SourceDeps.cmake at configure time; needs the deb-src
# entries that scripts/setup.sh turns on. VANTREL_DEPS_TOOLCHAIN names a
# CMake toolchain file for a cross build (cmake/toolchain-*.cmake); its text
# is part of the hash.
set -euo pipefail

# All in one function: bash reads it whole before running it, so the file
# may change (a checkout, a rebase) while a build runs.
main() {
  # The Debian architecture the compiler builds for (amd64, arm64...).
  deb_arch() {
    local triplet
    triplet=$(${CC:-cc} -dumpmachine)
    dpkg-architecture -qDEB_HOST_ARCH -t "$triplet" 2>/dev/null || dpkg --print-architecture
  }

  # "PACKAGE VERSION" of each installed package named (NAME or NAME:ARCH).
  deb_versions() {
    dpkg-query -W -f='${binary:Package} ${Version}\n' "$@"
  }

  # The package holding the file the compiler links for FILE (libc.a,
  # libstdc++.a...): the runtime a cross compiler uses lives in packages of
  # their own.
  runtime_package() {
    local path
    path=$(${2:-${CC:-cc}} -print-file-name="$1")
    { dpkg-query -S "$(realpath -s "$path")" 2>/dev/null ||
      dpkg-query -S "$(readlink -f "$path")"; } | sed -n '1{s/: [^:]*$//; s/, .*//; p}'
  }

  name=${1:?usage: build-dep.sh curl|prometheus-cpp}
  cache=${VANTREL_DEPS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/vantrel-deps}

  common=(
    -G Ninja
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DBUILD_SHARED_LIBS=OFF
    -DCMAKE_INSTALL_LIBDIR=lib
  )
  arch=$(deb_arch)
  runtime=("$(runtime_package libc.a)" "$(runtime_package libgcc.a)")
  case $name in
    curl)
      against=(libssl-dev:"$arch" zlib1g-dev:"$arch" libc-ares-dev:"$arch" "${runtime[@]}")
      options=(
        -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
        -DHTTP_ONLY=ON
        -DCURL_USE_OPENSSL=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
        -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
        -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
        -DENABLE_ARES=ON -DENABLE_THREADED_RESOLVER=OFF
        -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF
        -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
        -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
        -DENABLE_UNIX_SOCKETS=OFF -DENABLE_WEBSOCKETS=OFF
        -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_ALTSVC=ON
        -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON
        -DCURL_DISABLE_NTLM=ON
      )
      ;;
    prometheus-cpp)
      against=("${runtime[@]}" "$(runtime_package libstdc++.a "${CXX:-c++}")")
      options=(
        -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF
        -DENABLE_TESTING=OFF -DUSE_THIRDPARTY_LIBRARIES=OFF
        -DGENERATE_PKGCONFIG=OFF
      )
      ;;
    *)
      echo "build-dep.sh: unknown library $name" >&2
      exit 2
      ;;
  esac

  # The version apt-get source fetches, from the local package lists.
  uris=$(apt-get source --print-uris -qq "$name" 2>/dev/null || true)
  version=$(sed -n "s/^'[^']*' ${name}_\([^ ]*\)\.dsc .*/\1/p" <<<"$uris" | head -n1)
  if [[ -z $version ]]; then
    echo "build-dep.sh: no Debian source package for $name (run scripts/setup.sh," \
      "which turns on the deb-src entries)" >&2
    exit 1
  fi
  versions=$(deb_versions "${against[@]}") || {
    echo "build-dep.sh: $name is compiled against packages that are not installed:" \
      "${against[*]} (run scripts/setup.sh)" >&2
    exit 1
  }
  hash=$( { printf '%s\n' "${common[@]}" "${options[@]}" "$versions"; ${CC:-cc} --version | head -n1;
            ${CXX:-c++} --version | head -n1; } | sha256sum | cut -c1-12)
  cross=()
  if [[ -n ${VANTREL_DEPS_TOOLCHAIN:-} ]]; then
    # What curl's configure learns only by running a test program, which a
    # cross build skips: poll() works on Linux (else curl waits with select(),
    # which fails for descriptors above 1023), and the random device.
    [[ $name == curl ]] && cross+=(-DHAVE_POLL_FINE=1 -DRANDOM_FILE=/dev/urandom)
    hash=$( { echo "$hash"; cat "$VANTREL_DEPS_TOOLCHAIN"; printf '%s\n' "${cross[@]}"; } |
            sha256sum | cut -c1-12)
    cross+=(-DCMAKE_TOOLCHAIN_FILE="$VANTREL_DEPS_TOOLCHAIN")
  fi
  prefix=$cache/$name-$version-$hash

  if [[ -f $prefix/.done ]]; then
    echo "$prefix"
    exit 0
  fi

  mkdir -p "$cache"
  exec 9>"$cache/$name.lock"
  flock 9  # another worktree may be building the same library
  if [[ -f $prefix/.done ]]; then
    echo "$prefix"
    exit 0
  fi

  start=$SECONDS
  work=$(mktemp -d "$cache/.build-$name.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "build-dep.sh: building $name $version into $prefix" >&2
  (
    cd "$work"
    apt-get source -qq "$name=$version" >"$work/apt.log" 2>&1 ||
      { cat "$work/apt.log" >&2; exit 1; }
    src=$(find . -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n1)
    cmake -S "$src" -B build "${common[@]}" "${options[@]}" \
      "${cross[@]}" \
      -DCMAKE_INSTALL_PREFIX="$work/install" >"$work/configure.log" 2>&1 ||
      { tail -n 50 "$work/configure.log" >&2; exit 1; }
    cmake --build build -j "${VANTREL_DEPS_JOBS:-2}" >"$work/build.log" 2>&1 ||
      { tail -n 50 "$work/build.log" >&2; exit 1; }
    cmake --install build >/dev/null
  )
  rm -rf "$prefix"
  mv "$work/install" "$prefix"
  touch "$prefix/.done"
  echo "build-dep.sh: $name built in $((SECONDS - start)) s" >&2
  echo "$prefix"
}

main "$@"
