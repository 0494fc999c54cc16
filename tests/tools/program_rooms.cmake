# The programs and the Python module see the detector through its public
# headers only. Each target of tools/ and python/ preprocesses one header of
# every layer of detector/ with the include folders it compiles with: none is
# found. A target that links the library finds the public header. And no
# source there reaches a header of detector/ by a path relative to itself.
#   cmake -DCXX=compiler -DSOURCE_DIR=repository -DWORK_DIR=folder
#         -DTARGETS="target=links|dir|dir...,..." -P program_rooms.cmake
# links is "yes" for a target that links the library, else "no".
file(MAKE_DIRECTORY ${WORK_DIR})

set(internal_headers
  numeric/grid.h model/model_record.h features/pyramid.h grammar/scoring.h postprocess/nms.h facade/pipeline.h)
set(failures "")
set(index 0)

# Preprocesses an include of header with flags; rc and err as the compiler
# left them.
function(probe header flags)
  math(EXPR next "${index} + 1")
  set(index ${next} PARENT_SCOPE)
  set(file ${WORK_DIR}/probe_${next}.cpp)
  file(WRITE ${file} "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++17 -E -o ${file}.i ${flags} ${file}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" targets "${TARGETS}")
set(checked "")
foreach(entry ${targets})
  string(REGEX MATCH "^[^=]+" target "${entry}")
  string(REGEX REPLACE "^[^=]+=" "" rest "${entry}")
  string(REPLACE "|" ";" fields "${rest}")
  list(POP_FRONT fields links)
  set(flags "")
  foreach(dir ${fields})
    list(APPEND flags "-I${dir}")
  endforeach()
  list(APPEND checked ${target})

  if(links STREQUAL "yes")
    probe(drovan/detector.hpp "${flags}")
    if(NOT rc EQUAL 0)
      string(APPEND failures "  ${target} cannot include drovan/detector.hpp:\n${err}\n")
    endif()
  endif()
  foreach(header ${internal_headers})
    probe(${header} "${flags}")
    if(rc EQUAL 0)
      string(APPEND failures "  ${target} can include ${header}, a header of the detector's internals\n")
    elseif(NOT err MATCHES "No such file")
      string(APPEND failures "  ${target} including ${header} fails otherwise than by not finding it:\n${err}\n")
    endif()
  endforeach()
endforeach()
if(NOT checked)
  string(APPEND failures "  no target of tools/ or python/ was given\n")
endif()

# A quoted include is looked up beside the including file first.
file(GLOB_RECURSE sources
  ${SOURCE_DIR}/tools/*.cpp ${SOURCE_DIR}/tools/*.h ${SOURCE_DIR}/tools/*.hpp
  ${SOURCE_DIR}/python/*.cpp ${SOURCE_DIR}/python/*.h ${SOURCE_DIR}/python/*.hpp)
foreach(source ${sources})
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  get_filename_component(folder ${source} DIRECTORY)
  foreach(line ${lines})
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
    get_filename_component(found ${folder}/${header} ABSOLUTE)
    string(FIND "${found}" "${SOURCE_DIR}/detector/" internal)
    string(FIND "${found}" "${SOURCE_DIR}/detector/include/" public)
    if(EXISTS ${found} AND internal EQUAL 0 AND NOT public EQUAL 0)
      file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
      string(APPEND failures "  ${name} includes ${header}, a header of the detector's internals\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "The programs reach the detector's internals:\n${failures}")
endif()
list(LENGTH checked count)
message(STATUS "${count} targets of the programs and the Python module checked")
