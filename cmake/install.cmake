# Installation: the library, its header, a pkg-config file and a CMake package
# (find_package(txaudio) -> txaudio::txaudio), and the libportaudio.so link
# that the library loads from its own directory.  Test stand-ins are not
# installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The library refuses a PortAudio in a directory others may write to: the
# directories the install creates are not left to the umask.
if(NOT DEFINED CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS)
  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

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
# system's PortAudio there under that name.  A link already in place is kept
# when it leads to that same PortAudio (Debian's own, when installing into
# /usr), and replaced, saying so, when it dangles or leads anywhere else: a
# stale link would load a PortAudio nobody chose.  A regular file is kept
# with a warning: someone put a PortAudio build of their own there, and the
# library will load that one.
find_library(TXAUDIO_SYSTEM_PORTAUDIO NAMES libportaudio.so.2
  DOC "The PortAudio the installed library loads")
if(TXAUDIO_SYSTEM_PORTAUDIO)
  install(CODE "
    set(wanted \"${TXAUDIO_SYSTEM_PORTAUDIO}\")
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libportaudio.so\")
    if(IS_SYMLINK \"\${link}\")
      file(READ_SYMLINK \"\${link}\" current)
      file(REAL_PATH \"\${wanted}\" wantedFile)
      file(REAL_PATH \"\${link}\" currentFile)
      if(NOT EXISTS \"\${link}\")
        set(why \"dangling link\")
      elseif(NOT currentFile STREQUAL wantedFile)
        set(why \"link to another PortAudio\")
      else()
        set(why \"\")
        message(STATUS \"Up-to-date: \${link} -> \${current}\")
      endif()
      if(why)
        message(STATUS \"Replacing \${why}: \${link} -> \${current}, now -> \${wanted}\")
        file(REMOVE \"\${link}\")
        file(CREATE_LINK \"\${wanted}\" \"\${link}\" SYMBOLIC)
      endif()
    elseif(EXISTS \"\${link}\")
      message(WARNING \"Keeping \${link}: not a link, so a PortAudio put there on purpose; \"
                      \"the library loads it rather than \${wanted}\")
    else()
      message(STATUS \"Linking: \${link} -> \${wanted}\")
      file(CREATE_LINK \"\${wanted}\" \"\${link}\" SYMBOLIC)
    endif()")
elseif(NOT CMAKE_CROSSCOMPILING)
  message(WARNING "PortAudio (libportaudio.so.2) not found: install a libportaudio.so "
                  "link beside libtxaudio.so by hand")
endif()
