# The one project version and what is derived from it, and the installed
# layout that tarn-run must know before it is built.

# While the major version is 0 any minor release may change the interface,
# so the soname carries major and minor; from 1.0 on, the major alone.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(TARN_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(TARN_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# Installed layout, relative to the prefix. "lib", not Debian's multiarch
# folder: the package installs one architecture, and tarn-run finds its
# libraries from its own folder whatever the prefix.
set(CMAKE_INSTALL_LIBDIR lib CACHE PATH "Object code libraries (lib)")
include(GNUInstallDirs)
# Both builds are libTarn.so with one soname, so each has a folder of its
# own below this one; a program picks one by the folder it links from.
set(TARN_INSTALL_BUILDS_DIR ${CMAKE_INSTALL_LIBDIR}/tarn)
# tarn-run, installed in bindir, finds libdir by this relative path.
file(RELATIVE_PATH TARN_LIBDIR_FROM_BINDIR
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/tarn_version.h.in
  ${CMAKE_BINARY_DIR}/generated/tarn_version.h @ONLY)
add_library(tarn_version INTERFACE)
target_include_directories(tarn_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
