# Debian packages, one per install component, made by `cpack -G DEB` in the
# build folder from the same installation as `cmake --install`:
#   libdrovan027-<soversion>  the shared library (component runtime)
#   libdrovan027-dev          headers, CMake package, pkg-config file
#   drovan-tools              the console programs, their manual
#                             pages and spotbatch's bash completion
#   python3-drovan            the Python module for Debian's python3
# The runtime package is named after the library's SONAME, so that two
# releases whose SONAMEs differ can be installed side by side. Dependencies
# on other packages are computed from the binaries by dpkg-shlibdeps; those
# between the four name the exact version built.

set(DROVAN_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(DROVAN_RUNTIME_PACKAGE libdrovan027-${DROVAN_SOVERSION})
set(DROVAN_PACKAGE_MAINTAINER "Drovan developers <drovan@localhost>" CACHE STRING
  "Maintainer named in the Debian packages")

set(CPACK_PACKAGE_NAME drovan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Drovan developers")
set(CPACK_PACKAGE_CONTACT "${DROVAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the library the programs and the module need in the
# build tree; that it comes from the runtime package is said below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/relocate_python.cmake)

set(same_runtime "${DROVAN_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${DROVAN_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that packages built against this one depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"part-based grammar model object detector (shared library)
Drovan finds objects of one trained class in photos and video with a
part-based grammar model: gradient-histogram features over a multi-scale
pyramid, linear filters, deformable parts placed through distance
transforms, backtracking to boxes and greedy non-maximum suppression.
It reads the publicly released trained part models (MAT files).
.
This package holds the shared library libdrovan027.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libdrovan027-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${same_runtime}, libopencv-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"part-based grammar model object detector (development files)
The headers of Drovan's C++ interface (drovan/detector.hpp) and of its
compatibility interface, the CMake package (find_package(Drovan)) and
the pkg-config file (drovan027).")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME drovan-tools)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "${same_runtime}")
if(DROVAN_AVDEVICE_PACKAGE)
  # The camera input, which the programs open at run time.
  string(APPEND CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS ", ${DROVAN_AVDEVICE_PACKAGE}")
endif()
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
"part-based grammar model object detector (console programs)
spotpic2 searches one still image, spotclip every frame of a video,
spotbatch runs several models over many images, videos and folders and
writes JSON Lines, and spoteval evaluates those records against
annotations. With manual pages and bash completion for spotbatch.")

set(CPACK_COMPONENTS_ALL runtime development programs)
if(TARGET drovan_python)
  execute_process(COMMAND ${DROVAN_PYTHON_EXECUTABLE} -c
      "import sys; print('%d.%d' % sys.version_info[:2]); print('%d.%d' % (sys.version_info[0], sys.version_info[1] + 1))"
    OUTPUT_VARIABLE python_versions OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" python_versions "${python_versions}")
  list(GET python_versions 0 python_version)
  list(GET python_versions 1 next_python_version)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-drovan)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The extension is built for one interpreter's ABI.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "${same_runtime}, python3 (>= ${python_version}), python3 (<< ${next_python_version}), python3-numpy")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"part-based grammar model object detector (Python 3 module)
The module drovan: detectors on numpy images, several models on one
image, the interpreter's lock released while detecting.")
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()

foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()

include(CPack)
