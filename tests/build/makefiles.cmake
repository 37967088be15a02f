# Configures the project with Unix Makefiles (CMake's default generator) in a fresh folder and
# builds the targets given, so a command that only Ninja's habits make work fails here.
# cmake -DSOURCE=<checkout> -DBINARY=<folder> -DTARGETS=<a;b> -P makefiles.cmake
file(REMOVE_RECURSE "${BINARY}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "Unix Makefiles"
                        -DCMAKE_BUILD_TYPE=Release -DVIREON_TESTS=OFF -DVIREON_BENCH=OFF
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
foreach(target IN LISTS TARGETS)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" --target "${target}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(REMOVE_RECURSE "${BINARY}")
