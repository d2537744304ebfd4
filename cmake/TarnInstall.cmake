# Installation and packaging: the installed prefix, the CMake package and
# the pkg-config files a consumer uses, the man pages and the Debian package.
#
#   bin/tarn-run, bin/ma_sift
#   lib/libkyMSVCRTMem.so, lib/libtarn_glue.so   preloaded by tarn-run
#   lib/libOrvane.so.<soversion>                 the system build's base library
#   lib/tarn/bucket/libTarn.so.<soversion>       the bucket build
#   lib/tarn/system/libTarn.so.<soversion>       the system build
#   lib/cmake/Tarn/, lib/pkgconfig/tarn-{bucket,system}.pc
#   include/tarn.h, share/man/man{1,3}/
#
# Nothing installed names the prefix: tarn-run finds its libraries and
# ma_sift from its own folder, the system build finds libOrvane from its own
# ($ORIGIN), and the CMake and pkg-config files locate the prefix from where
# they lie, so a prefix can be moved whole.
include(CMakePackageConfigHelpers)

set(TARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarn)
set(TARN_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${CMAKE_SOURCE_DIR}/Base/Memory/tarn.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT tarn)

foreach(build bucket system)
  if(NOT TARGET tarn_${build})
    continue()
  endif()
  set_target_properties(tarn_${build} PROPERTIES EXPORT_NAME ${build})
  install(TARGETS tarn_${build} EXPORT TarnTargets COMPONENT tarn
    LIBRARY DESTINATION ${TARN_INSTALL_BUILDS_DIR}/${build}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${TARN_INSTALL_BUILDS_DIR}/${build})
  list(APPEND tarn_installed_builds ${build})
endforeach()
if(TARGET tarn_system AND TARGET Orvane)
  file(RELATIVE_PATH tarn_up ${CMAKE_INSTALL_FULL_LIBDIR}/tarn/system
    ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(tarn_system PROPERTIES INSTALL_RPATH "$ORIGIN/${tarn_up}")
  # In the package only for the system build's sake (a consumer links the
  # system build, whose load-time link it is): no link-time name, no headers.
  install(TARGETS Orvane EXPORT TarnTargets COMPONENT tarn
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# What serves unmodified programs exists on Linux only.
if(LINUX)
  # Preloaded by path, never linked: no versioned names (the bucket build
  # finds the hook library among the loaded ones by its plain name).
  install(TARGETS kyMSVCRTMem tarn_glue COMPONENT tarn
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS tarn-run EXPORT TarnTargets COMPONENT tarn
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET ma_sift)
  install(TARGETS ma_sift EXPORT TarnTargets COMPONENT tarn
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The CMake package: Tarn::bucket, Tarn::system, Tarn::tarn-run,
# Tarn::ma_sift. While the major version is 0 only the same minor version
# is compatible, as with the soname.
install(EXPORT TarnTargets NAMESPACE Tarn:: DESTINATION ${TARN_CMAKE_DIR}
  COMPONENT tarn)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TarnConfig.cmake.in
  ${CMAKE_BINARY_DIR}/generated/TarnConfig.cmake INSTALL_DESTINATION ${TARN_CMAKE_DIR})
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(tarn_compat SameMinorVersion)
else()
  set(tarn_compat SameMajorVersion)
endif()
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/TarnConfigVersion.cmake
  COMPATIBILITY ${tarn_compat})
install(FILES ${CMAKE_BINARY_DIR}/generated/TarnConfig.cmake
  ${CMAKE_BINARY_DIR}/generated/TarnConfigVersion.cmake
  DESTINATION ${TARN_CMAKE_DIR} COMPONENT tarn)

# pkg-config: one file per build, the prefix found from the file's folder.
file(RELATIVE_PATH TARN_PC_UP ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TARN_PC_UP "${TARN_PC_UP}")
foreach(build ${tarn_installed_builds})
  set(TARN_PC_BUILD ${build})
  if(build STREQUAL bucket)
    set(TARN_PC_SUMMARY "segregated-fit allocator with a heap-debugging layer")
  else()
    set(TARN_PC_SUMMARY "forwarding allocator with memory queries and mapped blocks")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tarn.pc.in
    ${CMAKE_BINARY_DIR}/generated/tarn-${build}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/generated/tarn-${build}.pc
    DESTINATION ${TARN_PKGCONFIG_DIR} COMPONENT tarn)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/TarnMan.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/TarnPackage.cmake)
