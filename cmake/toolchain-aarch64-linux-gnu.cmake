# 64-bit ARM Linux (glibc) with Debian's cross compilers
# (g++-aarch64-linux-gnu).  Target programs built here run on the build
# machine under qemu-aarch64 (qemu-user), so CTest and gtest_discover_tests
# can run the test executables.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TXAUDIO_TARGET_ROOT /usr/aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and headers come from the target's tree only; programs (qemu,
# the build tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${TXAUDIO_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L points qemu at the target's dynamic loader and libc.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${TXAUDIO_TARGET_ROOT})

# portaudio.h is the same on every architecture, but Debian installs it only
# for the build machine.  Give the target build that one header in a directory
# of its own: putting the build machine's /usr/include on the target's include
# path would mix its C library headers with the target's.  The directory is a
# system one, as /usr/include is natively, so that the header's own warnings
# (old-style prototypes) stay out of ours.
if(NOT EXISTS ${TXAUDIO_TARGET_ROOT}/include/portaudio.h AND EXISTS /usr/include/portaudio.h)
  set(TXAUDIO_TARGET_PORTAUDIO_DIR ${CMAKE_BINARY_DIR}/target-include)
  file(COPY /usr/include/portaudio.h DESTINATION ${TXAUDIO_TARGET_PORTAUDIO_DIR})
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${TXAUDIO_TARGET_PORTAUDIO_DIR})
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${TXAUDIO_TARGET_PORTAUDIO_DIR})
  if(NOT CMAKE_IN_TRY_COMPILE)
    set(PORTAUDIO_INCLUDE_DIR ${TXAUDIO_TARGET_PORTAUDIO_DIR}
        CACHE PATH "Directory holding portaudio.h for the target")
  endif()
endif()
