# The Debian package (cpack -G DEB in a build folder): the installed prefix
# under /usr. Its run-time dependencies are derived from what the installed
# programs and libraries link (dpkg-shlibdeps), so a library that one of them
# starts to need is declared without a change here.
if(NOT LINUX)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "libTarn")
set(CPACK_PACKAGE_CONTACT "libTarn maintainers <maintainers@users.noreply.c-seed-ceae89fa.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "memory-allocation library with a heap debugger, and tarn-run")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "libTarn is a memory-allocation library in two builds: a segregated-fit
bucket allocator with a debug mode that catches double releases, overruns
and writes into released blocks, traces allocations and reports leaks; and a
system build that forwards to the C library and adds memory queries and
mapped blocks. tarn-run runs an unmodified program with the bucket allocator
taking over its C heap; ma_sift tallies its traces and leak reports.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries, which dpkg-shlibdeps must not look for in
# other packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/lib ${CMAKE_BINARY_DIR}/lib/bucket ${CMAKE_BINARY_DIR}/lib/system)
# The 32-bit preset builds for i386, whatever the machine packaging it.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
include(CPack)
