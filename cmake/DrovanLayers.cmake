# The rooms of the detector. Each folder of detector/ is a layer, compiled as
# an object library of its own. A layer's sources see the public headers and,
# through a folder of links that the build makes for the layer alone, its own
# folder and those of the layers it builds on, with the spelling the sources
# use ("grammar/scoring.h"): an include of any other layer is not found, and
# the build fails.
#
#   drovan_add_layer(NAME [SEES LAYER...])
#
# makes the object library drovan_NAME of detector/NAME/ (facade/legacy only
# with drovan.h) and adds it to DROVAN_LAYER_TARGETS.

set(DROVAN_ROOMS_DIR ${PROJECT_BINARY_DIR}/rooms)
set(DROVAN_LAYER_TARGETS "")

function(drovan_add_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SEES")
  set(room ${DROVAN_ROOMS_DIR}/${layer})
  file(REMOVE_RECURSE ${room})
  file(MAKE_DIRECTORY ${room})
  foreach(seen ${layer} ${arg_SEES})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/detector/${seen} ${room}/${seen} SYMBOLIC)
  endforeach()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/detector/${layer}/*.cpp)
  if(NOT DROVAN_LEGACY_API)
    list(FILTER sources EXCLUDE REGEX "/detector/facade/legacy/")
  endif()
  set(target drovan_${layer})
  add_library(${target} OBJECT ${sources})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${target} PRIVATE DROVAN_BUILDING_LIBRARY)
  if(DROVAN_LEGACY_API)
    target_compile_definitions(${target} PRIVATE DROVAN_LEGACY_API)
  endif()
  # Every product is rounded before it is added: fused multiply-adds would
  # move the last bits of features and scores, which the trained models
  # depend on.
  target_compile_options(${target} PRIVATE -ffp-contract=off)
  target_include_directories(${target} PRIVATE ${room} ${DROVAN_PUBLIC_INCLUDE_DIRS} ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(${target} PRIVATE
    opencv_core opencv_imgproc opencv_imgcodecs opencv_videoio
    PkgConfig::MATIO ZLIB::ZLIB Threads::Threads)

  set(DROVAN_LAYER_TARGETS ${DROVAN_LAYER_TARGETS} ${target} PARENT_SCOPE)
  set(DROVAN_SOURCES ${DROVAN_SOURCES} ${sources} PARENT_SCOPE)
endfunction()
