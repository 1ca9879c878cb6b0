# Installation: the library, its header, a pkg-config file and a CMake package
# (find_package(txaudio) -> txaudio::txaudio), and the libportaudio.so link
# that the library loads from its own directory.  Test stand-ins are not
# installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS txaudio EXPORT txaudioTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/txaudio.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(TXAUDIO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/txaudio)
install(EXPORT txaudioTargets NAMESPACE txaudio:: DESTINATION ${TXAUDIO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/txaudioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/txaudioConfig.cmake
  INSTALL_DESTINATION ${TXAUDIO_CMAKE_DIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/txaudioConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/txaudioConfig.cmake
  ${PROJECT_BINARY_DIR}/txaudioConfigVersion.cmake
  DESTINATION ${TXAUDIO_CMAKE_DIR})

# Relative to the .pc file, so that an install under another --prefix works.
file(RELATIVE_PATH TXAUDIO_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TXAUDIO_PC_TO_PREFIX "${TXAUDIO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/txaudio.pc.in ${PROJECT_BINARY_DIR}/txaudio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/txaudio.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The library loads "libportaudio.so" from its own directory: link the
# system's PortAudio there under that name.  A libportaudio.so already in
# place (Debian's own, when installing into /usr) is left alone.
find_library(TXAUDIO_SYSTEM_PORTAUDIO NAMES libportaudio.so.2
  DOC "The PortAudio the installed library loads")
if(TXAUDIO_SYSTEM_PORTAUDIO)
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libportaudio.so\")
    if(EXISTS \"\${link}\" OR IS_SYMLINK \"\${link}\")
      message(STATUS \"Keeping: \${link}\")
    else()
      message(STATUS \"Linking: \${link} -> ${TXAUDIO_SYSTEM_PORTAUDIO}\")
      file(CREATE_LINK \"${TXAUDIO_SYSTEM_PORTAUDIO}\" \"\${link}\" SYMBOLIC)
    endif()")
elseif(NOT CMAKE_CROSSCOMPILING)
  message(WARNING "PortAudio (libportaudio.so.2) not found: install a libportaudio.so "
                  "link beside libtxaudio.so by hand")
endif()
