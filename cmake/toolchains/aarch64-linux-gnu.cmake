# Cross build for aarch64-linux-gnu with Debian's cross compilers
# (crossbuild-essential-arm64). Libraries for the target, GoogleTest
# among them, come from dpkg's multiarch directories (libgtest-dev:arm64).
# Tests run under qemu-user with the target's C library and libstdc++ from
# multiarch (libc6:ARCH, libstdc++6:ARCH); nothing
# is registered with binfmt_misc.
#   cmake -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
