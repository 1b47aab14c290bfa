# The build machine's libcrypto, for the build machine's quev-pack (included by
# payload-checks.cmake). Found once, by the project in host-libcrypto/ (CMake's
# FindOpenSSL, outside the cross toolchain), and kept in the cache:
#   QUEV_HOST_LIBCRYPTO_FLAGS: what the quev-pack compile line adds to use it,
#     statically linked (the include folder, the library, what it needs itself).
# OPENSSL_ROOT_DIR, when set, is handed on to FindOpenSSL.
if(NOT QUEV_HOST_LIBCRYPTO_FLAGS)
  set(probe ${CMAKE_BINARY_DIR}/host/libcrypto-probe)
  set(found ${probe}/found.cmake)
  file(REMOVE ${found})
  set(root_option)
  if(OPENSSL_ROOT_DIR)
    set(root_option -DOPENSSL_ROOT_DIR=${OPENSSL_ROOT_DIR})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/host-libcrypto -B ${probe}
      -DOUT=${found} ${root_option}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT EXISTS ${found})
    message(FATAL_ERROR "The build machine's libcrypto (OpenSSL 3, Debian's libssl-dev, which scripts/bootstrap "
      "installs) was not found for quev-pack:\n${out}")
  endif()
  include(${found})
  set(QUEV_HOST_LIBCRYPTO_FLAGS -I${QUEV_HOST_OPENSSL_INCLUDE_DIR} ${QUEV_HOST_LIBCRYPTO} -pthread)
  foreach(lib ${QUEV_HOST_DL_LIBS})
    list(APPEND QUEV_HOST_LIBCRYPTO_FLAGS -l${lib})
  endforeach()
  set(QUEV_HOST_LIBCRYPTO_FLAGS ${QUEV_HOST_LIBCRYPTO_FLAGS} CACHE INTERNAL
    "libcrypto ${QUEV_HOST_OPENSSL_VERSION} for the build machine's quev-pack")
  unset(probe)
  unset(found)
  unset(root_option)
endif()
