# The core speaks in values: the lines that drovan.h's programs print are
# written by detector/facade/legacy (and drovan.h, which states them) and the
# programs of tools/ alone, and threads are started by the worker pool
# (numeric/parallel.*) and the reference paths (detector/reference/) alone.
# Every source of detector/, tools/, python/, bench/ and fuzz/ is read; a
# breach is named by its file and line.
#   cmake -DSOURCE_DIR=repository -DWORK_DIR=folder -P core_texts.cmake
# The check is first run on a small tree of its own with known breaches, so
# that a check which finds nothing cannot pass.

set(specified_texts "ERROR >>" "Invalid input" "Invalid scaling factor" "WARNING" "Error creating threads")
set(text_rooms "^detector/facade/legacy/" "^detector/include/drovan\\.h$" "^tools/")
set(thread_rooms "^detector/reference/" "^detector/numeric/parallel\\.(h|cpp)$")

function(allowed path rooms result)
  set(${result} FALSE PARENT_SCOPE)
  foreach(room ${rooms})
    if(path MATCHES "${room}")
      set(${result} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# Appends "path:line: what" to the list named by out for the first place of
# text in content.
function(find_text content path text what out)
  string(FIND "${content}" "${text}" at)
  if(at EQUAL -1)
    return()
  endif()
  string(SUBSTRING "${content}" 0 ${at} before)
  string(REGEX MATCHALL "\n" breaks "${before}")
  list(LENGTH breaks line)
  math(EXPR line "${line} + 1")
  set(${out} ${${out}} "${path}:${line}: ${what}" PARENT_SCOPE)
endfunction()

# ensures: the breaches of the tree at root, in the list named by out.
function(breaches root out)
  set(found "")
  file(GLOB_RECURSE files RELATIVE ${root}
    ${root}/detector/* ${root}/tools/* ${root}/python/* ${root}/bench/* ${root}/fuzz/*)
  list(FILTER files INCLUDE REGEX "\\.(c|cc|cpp|h|hpp|py)$")
  list(SORT files)
  foreach(path ${files})
    file(READ ${root}/${path} content)
    allowed(${path} "${text_rooms}" texts_allowed)
    if(NOT texts_allowed)
      foreach(text ${specified_texts})
        find_text("${content}" ${path} "${text}" "the programs' text \"${text}\"" found)
      endforeach()
    endif()
    allowed(${path} "${thread_rooms}" threads_allowed)
    if(NOT threads_allowed)
      find_text("${content}" ${path} "pthread_create" "a thread started outside the pool" found)
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The small tree: one breach of each kind where it is refused, and the same
# where it is allowed.
set(tree ${WORK_DIR}/tree)
file(REMOVE_RECURSE ${tree})
file(WRITE ${tree}/detector/grammar/stage.cpp "// a stage\nvoid f() {\n    say(\"Invalid input: B\");\n}\n")
file(WRITE ${tree}/bench/run.cpp "\n\npthread_create(&t, nullptr, run, nullptr);\n")
file(WRITE ${tree}/detector/facade/legacy/lines.cpp "\"ERROR >> Cycle detected in grammar!\"\n")
file(WRITE ${tree}/tools/spotpic2/main.cpp "\"WARNING: cannot create output file.\"\n")
file(WRITE ${tree}/detector/reference/threads.cpp "pthread_create(&t, nullptr, job, &work);\n")
file(WRITE ${tree}/detector/numeric/parallel.cpp "pthread_create(&t, nullptr, serve, this);\n")
breaches(${tree} planted)
set(expected
  "bench/run.cpp:3: a thread started outside the pool"
  "detector/grammar/stage.cpp:3: the programs' text \"Invalid input\"")
if(NOT planted STREQUAL expected)
  string(REPLACE ";" "\n  " planted "${planted}")
  message(FATAL_ERROR "The check does not find the breaches it was given; it found:\n  ${planted}")
endif()

breaches(${SOURCE_DIR} found)
if(found)
  string(REPLACE ";" "\n  " found "${found}")
  message(FATAL_ERROR "The core speaks the programs' words or starts threads of its own:\n  ${found}")
endif()
message(STATUS "No core source prints the programs' lines or starts a thread")
