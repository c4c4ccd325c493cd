# Lays out the release folder RELEASE_DIR from the build folder BUILD_DIR: the release marker MARKER and
# each entry it names, taken from the build folder (the programs named in PROGRAMS, comma-separated,
# stripped with STRIP), and nothing else. A file is written again only when its source is newer, under
# a temporary name that is then renamed; folders are copied afresh.
#   cmake -D BUILD_DIR=... -D RELEASE_DIR=... -D MARKER=... -D STRIP=... -D PROGRAMS=a,b -P release_folder.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${MARKER} entries)
list(POP_FRONT entries)  # the marker's first line says what it is
string(REPLACE "," ";" programs "${PROGRAMS}")
get_filename_component(marker_name ${MARKER} NAME)

file(MAKE_DIRECTORY ${RELEASE_DIR})
file(GLOB present RELATIVE ${RELEASE_DIR} ${RELEASE_DIR}/*)
foreach(name IN LISTS present)
  if(NOT name IN_LIST entries)
    file(REMOVE_RECURSE ${RELEASE_DIR}/${name})
  endif()
endforeach()

foreach(name IN LISTS entries)
  set(from ${BUILD_DIR}/${name})
  if(name STREQUAL marker_name)
    set(from ${MARKER})
  endif()
  set(to ${RELEASE_DIR}/${name})
  if(NOT EXISTS ${from})
    message(FATAL_ERROR "${from} is missing, so the release folder cannot be laid out (scripts/setup installs "
      "what the build needs)")
  endif()
  if(IS_DIRECTORY ${from})
    file(REMOVE_RECURSE ${to}.new)
    file(COPY ${from}/ DESTINATION ${to}.new)
    file(REMOVE_RECURSE ${to})
    file(RENAME ${to}.new ${to})
  elseif(NOT EXISTS ${to} OR ${from} IS_NEWER_THAN ${to})
    if(name IN_LIST programs)
      execute_process(COMMAND ${STRIP} -o ${to}.new ${from} COMMAND_ERROR_IS_FATAL ANY)
    else()
      file(COPY_FILE ${from} ${to}.new)
    endif()
    file(RENAME ${to}.new ${to})
  endif()
endforeach()
