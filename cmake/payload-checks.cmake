# Checks of what goes into an installer, at configure time and at build time.
#
#   quev_check_client_image(<path> <error-var>): <error-var> is empty when the file
#     is a PE32+ program for x86-64, else it says what is wrong.
#   quev_check_version_stamp(<stamp> <error-var>): the stamp must be non-empty, on
#     one line and without white space at either end (the client trims what it
#     reads, so such a stamp could never be confirmed).
#
# As a script: cmake -DIMAGE=<path> -DOUTPUT=<file> -P payload-checks.cmake checks the
# image and, when it passes, touches OUTPUT (the build's record that it did).

# Little-endian unsigned integer from the hex dump, at byte `offset`, `size` bytes.
function(_quev_le_number hex offset size out)
  set(value "")
  math(EXPR last "${size} - 1")
  foreach(i RANGE ${last})
    math(EXPR at "(${offset} + ${i}) * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    set(value "${byte}${value}")
  endforeach()
  math(EXPR value "0x${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

function(quev_check_client_image path out)
  set(${out} "" PARENT_SCOPE)
  set(what "client image ${path}")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    set(${out} "${what}: no such file" PARENT_SCOPE)
    return()
  endif()
  file(READ "${path}" dos LIMIT 64 HEX)
  string(LENGTH "${dos}" n)
  if(n LESS 128 OR NOT dos MATCHES "^4d5a")
    set(${out} "${what}: not a Windows program (no MZ header)" PARENT_SCOPE)
    return()
  endif()
  _quev_le_number("${dos}" 60 4 pe)
  # PE signature (4), file header (20, machine first), optional header magic (2).
  file(READ "${path}" nt OFFSET ${pe} LIMIT 26 HEX)
  string(LENGTH "${nt}" n)
  if(n LESS 52 OR NOT nt MATCHES "^50450000")
    set(${out} "${what}: not a Windows program (no PE signature)" PARENT_SCOPE)
    return()
  endif()
  _quev_le_number("${nt}" 4 2 machine)
  if(NOT machine EQUAL 0x8664)
    math(EXPR machine "${machine}" OUTPUT_FORMAT HEXADECIMAL)
    set(${out} "${what}: not built for x86-64 (machine ${machine}, expected 0x8664)" PARENT_SCOPE)
    return()
  endif()
  _quev_le_number("${nt}" 24 2 magic)
  if(NOT magic EQUAL 0x20b)
    math(EXPR magic "${magic}" OUTPUT_FORMAT HEXADECIMAL)
    set(${out} "${what}: not a PE32+ program (optional header magic ${magic}, expected 0x20b)" PARENT_SCOPE)
  endif()
endfunction()

function(quev_check_version_stamp stamp out)
  set(${out} "" PARENT_SCOPE)
  set(what "version stamp \"${stamp}\"")
  # Every Unicode White_Space character, as the client's trim knows them (the
  # file holds them as literal UTF-8; tab, line feed, carriage return as escapes).
  set(ws "[\t\n\r ]|| | | | | | | | | | | | | | | | | |　")
  if(stamp STREQUAL "")
    set(${out} "version stamp is empty" PARENT_SCOPE)
  elseif(stamp MATCHES "[\r\n]|| | ")
    set(${out} "${what} contains a line break" PARENT_SCOPE)
  elseif(stamp MATCHES "^(${ws})" OR stamp MATCHES "(${ws})$")
    set(${out} "${what} has white space at its start or end" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  quev_check_client_image("${IMAGE}" error)
  if(error)
    message(FATAL_ERROR "${error}")
  endif()
  file(TOUCH "${OUTPUT}")
endif()
