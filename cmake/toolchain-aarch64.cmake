# Cross build for Linux on arm64 (aarch64) with Debian's multiarch packages:
# the compilers of crossbuild-essential-arm64 and the :arm64 static archives
# in /usr/lib/aarch64-linux-gnu (scripts/setup.sh installs both). Programs
# that run during the build (protoc, grpc_cpp_plugin, pkg-config) are the
# machine's own.
#
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/toolchain-aarch64.cmake
#
# The native build runs this for its package (cmake/CrossPlugin.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# pkg-config's wrapper for the target reads /usr/lib/aarch64-linux-gnu/pkgconfig.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# The C library the program links. The cross compiler's own copy
# (libc6-dev-arm64-cross) stays at the release the toolchain was built from;
# the multiarch one (libc6-dev:arm64) is held at the x86-64 version by apt and
# so has the same fixes. Same glibc release, so the compiler's headers fit it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B/usr/lib/aarch64-linux-gnu/")

# Configure checks that must run a test program (libcurl's) run it emulated.
if(EXISTS /usr/bin/qemu-aarch64-static)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
endif()
