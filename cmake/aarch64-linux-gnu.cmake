# Cross-compiles for 64-bit ARM Linux with Debian's cross toolchain (g++-aarch64-linux-gnu)
# against Debian's arm64 packages installed beside the host's: multiarch puts their libraries,
# static archives and CMake packages in /usr/lib/aarch64-linux-gnu, which the cross compiler and
# CMake search instead of the host's. `scripts/install-deps --arm64` installs both.
#
# Programs that run during the build, protoc and grpc_cpp_plugin, stay the host's: they write the
# same C++ for any target, and Debian keeps both architectures at one version.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The release archive strips the executable with this one.
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")

# pkg-config reads the target's .pc files.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
