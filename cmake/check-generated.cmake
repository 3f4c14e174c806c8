# cmake -DAWK=... -DGENERATOR=gen.awk -DDATA=data.txt -DSOURCE=out.cpp
#       [-DMUST_CONTAIN=text] -P check-generated.cmake
# Fails when the checked-in SOURCE is not what GENERATOR makes of DATA now
# (regenerate it with: awk -f GENERATOR DATA > SOURCE), or lacks MUST_CONTAIN.
execute_process(COMMAND ${AWK} -f ${GENERATOR} ${DATA}
                OUTPUT_VARIABLE generated RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed on ${DATA}")
endif()
file(READ ${SOURCE} checked_in)
if(NOT generated STREQUAL checked_in)
  message(FATAL_ERROR "${SOURCE} is not what ${GENERATOR} makes of ${DATA}: regenerate it")
endif()
if(DEFINED MUST_CONTAIN)
  string(FIND "${checked_in}" "${MUST_CONTAIN}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${SOURCE} lacks \"${MUST_CONTAIN}\"")
  endif()
endif()
