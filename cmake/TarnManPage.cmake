# cmake -DSCDOC=... -DGZIP=... -DIN=page.scd -DOUT=page -P TarnManPage.cmake
# Writes the roff page OUT and, as Debian installs man pages, OUT.gz
# (gzip -9n: no name or time stamp inside, so builds stay reproducible).
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT}.tmp
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
execute_process(COMMAND ${GZIP} -9n -c INPUT_FILE ${OUT} OUTPUT_FILE ${OUT}.gz
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUT}")
endif()
