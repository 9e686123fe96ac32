# Configures, builds and runs the consumer project against PREFIX: the
# consumer program and the README's example program, taken from README.md
# so that the example cannot drift from what compiles.
file(REMOVE_RECURSE ${WORK})
file(READ ${README} readme)
string(REGEX MATCH "```cpp\n([^`]*)```" block "${readme}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "no C++ example found in ${README}")
endif()
file(WRITE ${WORK}/readme_example.cpp "${CMAKE_MATCH_1}")

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=Release
                        -DREADME_EXAMPLE=${WORK}/readme_example.cpp
                        "-DCMAKE_CXX_FLAGS=${FLAGS}"
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed")
endif()
execute_process(COMMAND ${WORK}/consumer ${SAMPLE} ${WORK}/out.png RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the consumer failed: ${rc}")
endif()
# The example writes a PNG; the consumer reads it back to check it.
execute_process(COMMAND ${WORK}/readme_example ${SAMPLE} ${WORK}/example.png
                OUTPUT_VARIABLE printed RESULT_VARIABLE rc)
if(rc OR NOT printed STREQUAL "")
  message(FATAL_ERROR "the README example failed: ${rc} ${printed}")
endif()
execute_process(COMMAND ${WORK}/consumer ${WORK}/example.png ${WORK}/again.png RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the README example wrote no readable PNG")
endif()
