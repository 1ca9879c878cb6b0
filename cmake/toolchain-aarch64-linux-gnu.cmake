# 64-bit ARM Linux (glibc) with Debian's cross compilers
# (g++-aarch64-linux-gnu).  Target programs built here run on the build
# machine under qemu-aarch64 (qemu-user), so CTest and gtest_discover_tests
# can run the test executables.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TXAUDIO_TARGET_ROOT /usr/aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries come from the target's tree only, programs (qemu, the build
# tools) from the build machine.  Headers are looked for in the target's tree
# first and then in /usr/include, the order Debian's cross compilers search
# them: architecture-independent headers such as portaudio.h are installed
# there once for every architecture, and the compiler already treats that
# directory as a system one.
set(CMAKE_FIND_ROOT_PATH ${TXAUDIO_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L points qemu at the target's dynamic loader and libc.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${TXAUDIO_TARGET_ROOT})
