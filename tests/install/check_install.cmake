# Installs the built project into a scratch prefix, then builds and runs a
# tiny consumer of each interface against it (of drovan.h when it was
# built), once through find_package and once through pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install failed")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer
    -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix} -DWITH_LEGACY_API=${LEGACY_API}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer build failed")
endif()

set(consumers consumer)
set(consumer_output "version=[0-9.]+ error=Model file <missing.mat> can not be opened")
set(legacy_consumer_output "class=empty")
if(LEGACY_API)
  list(APPEND consumers legacy_consumer)
endif()
foreach(consumer ${consumers})
  execute_process(COMMAND ${WORK_DIR}/build/${consumer} WORKING_DIRECTORY ${WORK_DIR}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(rc OR NOT out MATCHES "${${consumer}_output}")
    message(FATAL_ERROR "${consumer} run failed: ${rc} ${out}")
  endif()
endforeach()

find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig:${prefix}/lib/x86_64-linux-gnu/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs drovan027
  OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc)
  message(FATAL_ERROR "pkg-config does not know drovan027")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
string(REGEX MATCH "-L[^ ;]+" libdir_flag "${flags}")
string(SUBSTRING "${libdir_flag}" 2 -1 libdir)
foreach(consumer ${consumers})
  execute_process(COMMAND c++ -std=c++17 ${SOURCE_DIR}/tests/install/consumer/${consumer}.cpp ${flags}
      -o ${WORK_DIR}/pc_${consumer} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "pkg-config ${consumer} build failed")
  endif()
  set(ENV{LD_LIBRARY_PATH} ${libdir})
  execute_process(COMMAND ${WORK_DIR}/pc_${consumer} WORKING_DIRECTORY ${WORK_DIR}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(rc OR NOT out MATCHES "${${consumer}_output}")
    message(FATAL_ERROR "pkg-config ${consumer} run failed: ${rc} ${out}")
  endif()
endforeach()

# The installed batch program finds the installed library through its RPATH
# alone.
unset(ENV{LD_LIBRARY_PATH})
execute_process(COMMAND ${prefix}/bin/spotbatch --version OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(rc OR NOT out MATCHES "^spotbatch \\(Drovan\\) [0-9]+\\.[0-9]+\\.[0-9]+\n$")
  message(FATAL_ERROR "installed spotbatch does not run: ${rc} ${out}")
endif()
