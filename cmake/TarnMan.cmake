# Man pages: each is written once, in scdoc's markup (docs/man/*.scd), with
# the project version filled in, and made into roff at build time.
option(TARN_BUILD_MAN "Build the man pages (needs scdoc)" ON)
if(NOT TARN_BUILD_MAN)
  return()
endif()
find_program(TARN_SCDOC scdoc)
find_program(TARN_GZIP gzip)
if(NOT TARN_SCDOC OR NOT TARN_GZIP)
  message(FATAL_ERROR "The man pages need scdoc and gzip (Debian: apt-get install scdoc), "
    "or configure with -DTARN_BUILD_MAN=OFF")
endif()

set(TARN_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(tarn_pages tarn.3)
if(LINUX)
  list(APPEND tarn_pages tarn-run.1)
endif()
list(APPEND tarn_pages ma_sift.1)
foreach(page ${tarn_pages})
  string(REGEX MATCH "[0-9]$" section ${page})
  set(source ${CMAKE_SOURCE_DIR}/docs/man/${page}.scd)
  configure_file(${source} ${TARN_MAN_DIR}/${page}.scd @ONLY)
  add_custom_command(OUTPUT ${TARN_MAN_DIR}/${page} ${TARN_MAN_DIR}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${TARN_SCDOC} -DGZIP=${TARN_GZIP}
      -DIN=${TARN_MAN_DIR}/${page}.scd -DOUT=${TARN_MAN_DIR}/${page}
      -P ${CMAKE_CURRENT_LIST_DIR}/TarnManPage.cmake
    DEPENDS ${TARN_MAN_DIR}/${page}.scd ${CMAKE_CURRENT_LIST_DIR}/TarnManPage.cmake
    COMMENT "Man page ${page}" VERBATIM)
  list(APPEND tarn_man_outputs ${TARN_MAN_DIR}/${page})
  install(FILES ${TARN_MAN_DIR}/${page}.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tarn)
endforeach()
add_custom_target(tarn_man ALL DEPENDS ${tarn_man_outputs})
