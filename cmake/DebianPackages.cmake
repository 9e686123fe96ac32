# Debian packages of the tool, the library, its headers, the Python module
# and the GEGL operation, built by CPack's DEB generator (`make deb`, which
# configures with -DCMAKE_INSTALL_PREFIX=/usr). Each install() names its
# component; each component is one package:
#
#   tool    korvane          the command-line tool and its manual page
#   library libkorvane0      the shared library
#   dev     libkorvane-dev   headers, the .so link, korvane.pc, CMake files
#   python  python3-korvane  the Python package, in /usr/lib/python3/dist-packages
#   gegl    korvane-gegl     the GEGL operation korvane:sharpen, for GIMP
#
# dpkg-shlibdeps finds what each needs from the system, and the packages
# that need the library depend on this very version of it. The files are
# all named korvane*.deb, so that `apt-get install ./korvane*.deb` takes
# the set.
set(KORVANE_DEB_MAINTAINER "The korvane developers <korvane@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The korvane developers")
# CPack puts a summary other than its default before every package's own
# description; each package has its own synopsis, so the default it is.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds libkorvane for the packages that link it (their
# dependency on it is the component dependency below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/prepare_packages.cmake)
set(CPACK_KORVANE_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/cmake/debian)
string(TIMESTAMP CPACK_KORVANE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(deb_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
find_program(DPKG dpkg)
set(deb_arch amd64)
if(DPKG)
  execute_process(COMMAND ${DPKG} --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_KORVANE_PACKAGES "")
# korvane_deb(component package section "synopsis" "extended description")
macro(korvane_deb component package section synopsis description)
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${section})
  set(CPACK_COMPONENT_${C}_DESCRIPTION "${synopsis}\n${description}")
  if("${package}" MATCHES "^korvane")
    set(CPACK_DEBIAN_${C}_FILE_NAME ${package}_${deb_version}_${deb_arch}.deb)
  else()
    set(CPACK_DEBIAN_${C}_FILE_NAME korvane-${package}_${deb_version}_${deb_arch}.deb)
  endif()
  list(APPEND CPACK_KORVANE_PACKAGES ${component}=${package})
  if(NOT "${component}" STREQUAL "library")
    set(CPACK_COMPONENT_${C}_DEPENDS library)
  endif()
endmacro()

set(about "korvane sharpens photographs by moving pixels towards their edges\ninstead of boosting contrast, so there are no halos and no amplified\nnoise.")
set(CPACK_COMPONENTS_ALL library dev)
if(TARGET korvane_tool)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()
korvane_deb(tool korvane graphics "sharpen photographs by edge-dependent warping"
  "${about} This package has the command-line tool korvane and its\nmanual page.")
korvane_deb(library libkorvane${PROJECT_VERSION_MAJOR} libs "sharpening photographs by edge-dependent warping (library)"
  "${about} This package has the shared library, with codecs and\nmetadata for PNG, JPEG, TIFF, WebP, HEIF, AVIF, JPEG XL and GIF.")
korvane_deb(dev libkorvane-dev libdevel "sharpening photographs by edge-dependent warping (development)"
  "${about} This package has the C++ headers, the pkg-config file and\nthe CMake package files.")
korvane_deb(python python3-korvane python "sharpening photographs by edge-dependent warping (Python 3)"
  "${about} This package has the Python 3 module korvane for numpy\narrays and image files, and korvane.dask for batches over a Dask\ncluster.")
# The library's shlibs file (what packages built against it depend on) and
# the ldconfig trigger, in place of maintainer scripts that call ldconfig.
set(control ${PROJECT_BINARY_DIR}/debian/libkorvane)
file(WRITE ${control}/shlibs
     "libkorvane ${PROJECT_VERSION_MAJOR} libkorvane${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
file(WRITE ${control}/triggers "activate-noawait ldconfig\n")
# CPack writes maintainer scripts that call ldconfig unless the package
# names its own: these are named but do not exist, so the package has none
# (the trigger does the work), and removing it leaves no trace in dpkg's
# database either.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${control}/shlibs ${control}/triggers
    ${control}/none/postinst ${control}/none/postrm)

if(Python_FOUND)
  # The module is built for this interpreter's version only.
  math(EXPR next_minor "${Python_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}), python3 (<< ${Python_VERSION_MAJOR}.${next_minor}), python3-numpy")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-distributed")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/debian/python3-korvane/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/python3-korvane/prerm)
if(TARGET korvane_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
if(TARGET korvane_gegl)
  korvane_deb(gegl korvane-gegl graphics "sharpening by edge-dependent warping for GEGL and GIMP"
    "${about} This package has the GEGL operation korvane:sharpen, which\nGIMP 2.10 offers under Tools, GEGL Operation.")
  list(APPEND CPACK_COMPONENTS_ALL gegl)
endif()

include(CPack)
