# Configures the throw-away project of library_graph/ twice: in a line it
# must configure, with a planted cycle it must stop and name the cycle.
# Arguments: -DSOURCE=<that folder> -DWORK=<scratch folder> -DCMAKE_DIR=<cmake/>
#            -DGENERATOR=<generator>
file(REMOVE_RECURSE "${WORK}")

foreach(plant OFF ON)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}/${plant}" -G "${GENERATOR}"
            "-DQV_CMAKE_DIR=${CMAKE_DIR}" -DQV_PLANT_CYCLE=${plant}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(plant)
    if(result EQUAL 0)
      message(FATAL_ERROR "a planted cycle configured without an error:\n${out}${err}")
    endif()
    if(NOT err MATCHES "Library cycle: qv_a -> qv_b -> qv_c -> qv_a")
      message(FATAL_ERROR "the planted cycle is not named:\n${err}")
    endif()
  elseif(NOT result EQUAL 0)
    message(FATAL_ERROR "libraries in a line were rejected:\n${out}${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
