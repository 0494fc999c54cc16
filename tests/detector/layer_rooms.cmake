# Each layer of the detector compiles with the include folders the build
# gives it: the headers of the layers it builds on are found, those of any
# other layer are not. Every case preprocesses one include, and so every
# header it brings in, with the real folders of the layer's object library.
#   cmake -DCXX=compiler -DWORK_DIR=folder -DROOMS="layer=dir|dir|...,..." -P layer_rooms.cmake
file(MAKE_DIRECTORY ${WORK_DIR})
string(REPLACE "," ";" rooms "${ROOMS}")
foreach(entry ${rooms})
  string(REGEX MATCH "^[^=]+" layer "${entry}")
  string(REGEX REPLACE "^[^=]+=" "" dirs "${entry}")
  string(REPLACE "|" ";" dirs "${dirs}")
  set(flags_${layer} "")
  foreach(dir ${dirs})
    list(APPEND flags_${layer} "-I${dir}")
  endforeach()
endforeach()

# layer, header, whether the layer may include it.
set(cases
  "numeric|numeric/grid.h|yes"
  "numeric|features/pyramid.h|no"
  "numeric|grammar/scoring.h|no"
  "model|model/reader.h|yes"
  "model|features/hog.h|no"
  "model|grammar/prepared_model.h|no"
  "features|features/pyramid.h|yes"
  "features|numeric/parallel.h|yes"
  "features|model/model_record.h|no"
  "features|grammar/convolution.h|no"
  "postprocess|postprocess/nms.h|yes"
  "postprocess|grammar/extraction.h|no"
  "grammar|grammar/scoring.h|yes"
  "grammar|features/geometry.h|yes"
  "grammar|model/model_record.h|yes"
  "grammar|postprocess/nms.h|no"
  "grammar|facade/pipeline.h|no"
  "features|reference/pyramid.h|no"
  "grammar|reference/convolution.h|no"
  "reference|reference/paths.h|yes"
  "reference|grammar/scoring.h|yes"
  "reference|features/pyramid.h|yes"
  "reference|postprocess/nms.h|no"
  "reference|facade/pipeline.h|no"
  "facade|reference/paths.h|yes"
  "facade|facade/pipeline.h|yes"
  "facade|postprocess/nms.h|yes"
  "facade|drovan/detector.hpp|yes"
  "numeric|drovan/export.h|yes"
  "numeric|drovan/version.h|yes")
set(failures "")
set(index 0)
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 layer)
  list(GET fields 1 header)
  list(GET fields 2 allowed)
  math(EXPR index "${index} + 1")
  set(probe ${WORK_DIR}/probe_${index}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++17 -E -o ${probe}.i ${flags_${layer}} ${probe}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(allowed STREQUAL "yes" AND NOT rc EQUAL 0)
    string(APPEND failures "  ${layer} cannot include ${header}:\n${err}\n")
  elseif(allowed STREQUAL "no" AND rc EQUAL 0)
    string(APPEND failures "  ${layer} can include ${header}, a header of a layer it does not build on\n")
  elseif(allowed STREQUAL "no" AND NOT err MATCHES "No such file")
    string(APPEND failures "  ${layer} including ${header} fails otherwise than by not finding it:\n${err}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "The layers' include folders are wrong:\n${failures}")
endif()
list(LENGTH cases count)
message(STATUS "${count} includes of the layers checked")
