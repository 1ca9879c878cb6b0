# Reference documentation: Doxygen over the public header alone.  Every
# exported name must carry its own comment: an undocumented one is a warning,
# and any warning fails the `docs` target.  CI builds it (scripts/run-tests.sh).
find_package(Doxygen)
if(NOT DOXYGEN_FOUND)
  message(STATUS "Doxygen not found: no docs target")
  return()
endif()

set(DOXYGEN_PROJECT_NAME txaudio)
set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
set(DOXYGEN_OPTIMIZE_OUTPUT_FOR_C YES)
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
set(DOXYGEN_EXTRACT_ALL NO)
set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
set(DOXYGEN_WARN_IF_DOC_ERROR YES)
set(DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
set(DOXYGEN_QUIET YES)
# The export macro stands for nothing in a host's view of the header.
set(DOXYGEN_MACRO_EXPANSION YES)
set(DOXYGEN_EXPAND_ONLY_PREDEF YES)
set(DOXYGEN_PREDEFINED "TXAUDIO_API=")
set(DOXYGEN_EXCLUDE_SYMBOLS TXAUDIO_H)
# Quick: HTML only, no graphs, no source browser.
set(DOXYGEN_GENERATE_HTML YES)
set(DOXYGEN_GENERATE_LATEX NO)
set(DOXYGEN_HAVE_DOT NO)
set(DOXYGEN_SOURCE_BROWSER NO)

doxygen_add_docs(docs ${PROJECT_SOURCE_DIR}/include/txaudio.h
  COMMENT "Reference documentation of include/txaudio.h")
