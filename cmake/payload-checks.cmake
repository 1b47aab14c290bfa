# What goes into an installer is checked by quev-pack (setup/quev-pack), the one
# implementation of the rules; this file builds it for the build machine and asks
# it at configure time.
#
#   QUEV_PACK: the packing tool for the build machine, ${CMAKE_BINARY_DIR}/host/quev-pack.
#     It is built here at configure time when it is missing or older than its
#     sources (the checks below need it before anything is built), and again by
#     the build when its sources change (target quev-pack, setup/quev-pack).
#   QUEV_PACK_COMPILE: the command that builds it; QUEV_PACK_SOURCES and
#     QUEV_PACK_HEADERS: what it is built from.
#   QUEV_KIT_VERSION: the version of the installer program and its tools, as the
#     release kit and `quev-pack --version` show it.
#
#   quev_check_client_image(<path> <error-var>): <error-var> is empty when the file
#     is a PE32+ program for x86-64, else it says what is wrong.
#   quev_check_version_stamp(<stamp> <error-var>): empty when the client can confirm
#     the stamp (non-empty, on one line, no white space at either end), else why not.
#   quev_check_client_signature(<path> <error-var>): empty when the image carries a
#     present and intact Authenticode signature (quev-pack check
#     --require-signed-client; what it checks: setup/quev-pack/verification.h), else
#     what is wrong with it ("not signed ...", "signature not intact: ...").

set(QUEV_KIT_VERSION "1.0.0" CACHE STRING "Version of the installer program and its release kit")
if(NOT QUEV_KIT_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "QUEV_KIT_VERSION: \"${QUEV_KIT_VERSION}\" is not a version such as 1.0.0")
endif()

set(QUEV_PACK ${CMAKE_BINARY_DIR}/host/quev-pack)
include(${CMAKE_CURRENT_LIST_DIR}/host-libcrypto.cmake)
set(src ${PROJECT_SOURCE_DIR}/setup)
# The release feed's commands (feed*.cpp), with the client library's reader and
# writer of the feed; their files and signing on POSIX and OpenSSL here (the
# Windows build has its own two, setup/quev-pack/CMakeLists.txt).
set(QUEV_PACK_FEED_SOURCES ${src}/quev-pack/feed.cpp ${src}/quev-pack/feed_edit.cpp ${src}/quev-pack/feed_keys.cpp
  ${src}/quev-client/quev_feed.cpp ${src}/quev-setup/child/base64.cpp)
set(QUEV_PACK_FEED_HEADERS ${src}/quev-pack/feed.h ${src}/quev-pack/feed_edit.h ${src}/quev-pack/feed_keys.h
  ${src}/quev-pack/feed_crypto.h ${src}/quev-pack/feed_folder.h ${src}/quev-client/quev_feed.h
  ${src}/quev-setup/child/base64.h)
set(QUEV_PACK_SOURCES ${src}/quev-pack/quev-pack.cpp ${src}/quev-pack/check_client.cpp
  ${src}/quev-pack/client_verdict.cpp ${src}/quev-pack/options.cpp ${src}/quev-pack/signature.cpp
  ${src}/quev-pack/verification.cpp ${src}/quev-pack/verification_openssl.cpp
  ${src}/quev-setup/payload/format.cpp ${src}/quev-setup/payload/sha256.cpp ${src}/quev-setup/handshake.cpp
  ${src}/quev-setup/utf.cpp ${QUEV_PACK_FEED_SOURCES} ${src}/quev-pack/feed_folder_posix.cpp
  ${src}/quev-pack/feed_crypto_openssl.cpp)
set(QUEV_PACK_HEADERS ${src}/quev-pack/check_client.h ${src}/quev-pack/client_verdict.h ${src}/quev-pack/options.h
  ${src}/quev-pack/signature.h ${src}/quev-pack/verification.h ${src}/quev-setup/payload/format.h
  ${src}/quev-setup/payload/sha256.h
  ${src}/quev-setup/handshake.h ${src}/quev-setup/whitespace.h ${src}/quev-setup/utf.h ${src}/quev-setup/verify.h
  ${src}/quev-setup/system.h ${src}/quev-setup/error.h ${src}/quev-setup/layout.h ${QUEV_PACK_FEED_HEADERS})
# Compiled with the build machine's own C++ compiler, outside the cross toolchain;
# linked statically (libcrypto too, which also signs and checks the feeds) and
# stripped, so the copy in the release kit runs on any x86-64 Linux and two builds
# in other folders give the same file.
find_program(QUEV_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(QUEV_PACK_COMPILE ${QUEV_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -static -s
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -DQUEV_PACK_VERSION=${QUEV_KIT_VERSION}
  -I${src}/quev-setup -I${src}/quev-client -o ${QUEV_PACK} ${QUEV_PACK_SOURCES} ${QUEV_HOST_LIBCRYPTO_FLAGS})
unset(src)

function(_quev_pack_for_configure)
  set(stale FALSE)
  if(NOT EXISTS ${QUEV_PACK})
    set(stale TRUE)
  endif()
  foreach(file ${QUEV_PACK_SOURCES} ${QUEV_PACK_HEADERS})
    if(${file} IS_NEWER_THAN ${QUEV_PACK})
      set(stale TRUE)
    endif()
  endforeach()
  if(stale)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host)
    execute_process(COMMAND ${QUEV_PACK_COMPILE} RESULT_VARIABLE status ERROR_VARIABLE out OUTPUT_VARIABLE out)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Building quev-pack for the build machine failed:\n${out}")
    endif()
  endif()
endfunction()
_quev_pack_for_configure()

# quev-pack check with one option; <out> gets its message without the tool's name.
function(_quev_pack_check option value out)
  execute_process(COMMAND ${QUEV_PACK} check "${option}=${value}"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
  if(status EQUAL 0)
    set(${out} "" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "^quev-pack: " "" error "${error}")
    string(STRIP "${error}" error)
    set(${out} "${error}" PARENT_SCOPE)
  endif()
endfunction()

function(quev_check_client_image path out)
  _quev_pack_check(--image "${path}" error)
  set(${out} "${error}" PARENT_SCOPE)
endfunction()

function(quev_check_version_stamp stamp out)
  _quev_pack_check(--stamp "${stamp}" error)
  set(${out} "${error}" PARENT_SCOPE)
endfunction()

function(quev_check_client_signature path out)
  execute_process(COMMAND ${QUEV_PACK} check --image "${path}" --require-signed-client
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
  if(status EQUAL 0)
    set(${out} "" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "^quev-pack: " "" error "${error}")
    string(REGEX REPLACE "; --require-signed-client wants [^\n]*" "" error "${error}")
    string(STRIP "${error}" error)
    set(${out} "${error}" PARENT_SCOPE)
  endif()
endfunction()
