# Cross build for arm-linux-gnueabihf with Debian's cross compilers
# (crossbuild-essential-armhf). Libraries for the target, GoogleTest
# among them, come from dpkg's multiarch directories (libgtest-dev:armhf).
# Tests run under qemu-user with the target's C library and libstdc++ from
# multiarch (libc6:ARCH, libstdc++6:ARCH); nothing
# is registered with binfmt_misc.
#   cmake -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
