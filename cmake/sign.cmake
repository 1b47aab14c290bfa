# Signing and the checksum of a finished installer file, included from quev.cmake.
#
#   Cache variables:
#     QUEV_SIGN_PKCS12         PKCS#12 file with the code-signing certificate and its
#                              private key. Empty (the default): nothing is signed, and
#                              neither a certificate nor osslsigncode is needed.
#     QUEV_SIGN_PASSWORD_FILE  file whose first line is the password of that file
#                              (empty: no password). Only the file's name is ever on a
#                              command line; osslsigncode reads the password itself.
#     QUEV_SIGN_TIMESTAMP_URL  RFC 3161 time-stamp server (empty: no time stamp).
#     QUEV_SIGN_TIME           signing time, in seconds since 1970 (empty: the time of
#                              the build). Defaults to SOURCE_DATE_EPOCH at the first
#                              configure. A fixed time makes the signed file repeatable.
#
#   quev_signing_step(<target> <file> <command-var> <depends-var>)
#     One command (for add_custom_command's COMMAND, after the command that writes
#     <file>) that signs <file> in place when QUEV_SIGN_PKCS12 is set and writes
#     <file>.sha256 in sha256sum's format (for a signed build, of the signed file),
#     and the files a rule running it must depend on: a change of the signing
#     settings, of the certificate or of the password file signs again.
#
# As a script:
#   cmake -DFILE=<file> [-DOSSLSIGNCODE=<program> -DPKCS12=<file> -DPASSWORD_FILE=<file>
#         -DTIMESTAMP_URL=<url> -DSIGN_TIME=<seconds>] -P sign.cmake
# signs FILE when PKCS12 is given, then writes FILE.sha256. When signing fails it
# removes FILE (so no unsigned file stands where a signed one is expected) and stops
# with a message.

if(NOT CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(QUEV_SIGN_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  set(QUEV_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file to sign the installer with (empty: not signed)")
  set(QUEV_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File whose first line is the PKCS#12 file's password")
  set(QUEV_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the signature (empty: none)")
  set(QUEV_SIGN_TIME "$ENV{SOURCE_DATE_EPOCH}" CACHE STRING
    "Signing time in seconds since 1970 (empty: the time of the build)")
endif()

# Stops the configure when a signing setting cannot work.
function(_quev_check_signing_settings)
  if(NOT EXISTS "${QUEV_SIGN_PKCS12}" OR IS_DIRECTORY "${QUEV_SIGN_PKCS12}")
    message(FATAL_ERROR "QUEV_SIGN_PKCS12: ${QUEV_SIGN_PKCS12}: no such file")
  endif()
  if(QUEV_SIGN_PASSWORD_FILE AND (NOT EXISTS "${QUEV_SIGN_PASSWORD_FILE}" OR IS_DIRECTORY "${QUEV_SIGN_PASSWORD_FILE}"))
    message(FATAL_ERROR "QUEV_SIGN_PASSWORD_FILE: ${QUEV_SIGN_PASSWORD_FILE}: no such file")
  endif()
  if(NOT QUEV_SIGN_TIME MATCHES "^[0-9]*$")
    message(FATAL_ERROR "QUEV_SIGN_TIME: \"${QUEV_SIGN_TIME}\" is not a number of seconds since 1970")
  endif()
  find_program(QUEV_OSSLSIGNCODE osslsigncode)
  if(NOT QUEV_OSSLSIGNCODE)
    message(FATAL_ERROR "QUEV_SIGN_PKCS12 is set, but osslsigncode was not found (scripts/bootstrap installs it)")
  endif()
endfunction()

function(quev_signing_step target file command_var depends_var)
  set(command ${CMAKE_COMMAND} -DFILE=${file})
  set(depends ${QUEV_SIGN_SCRIPT})
  if(QUEV_SIGN_PKCS12)
    _quev_check_signing_settings()
    list(APPEND command -DOSSLSIGNCODE=${QUEV_OSSLSIGNCODE} -DPKCS12=${QUEV_SIGN_PKCS12}
      -DPASSWORD_FILE=${QUEV_SIGN_PASSWORD_FILE} -DTIMESTAMP_URL=${QUEV_SIGN_TIMESTAMP_URL}
      -DSIGN_TIME=${QUEV_SIGN_TIME})
    list(APPEND depends ${QUEV_SIGN_PKCS12} ${QUEV_SIGN_PASSWORD_FILE})
  endif()
  list(APPEND command -P ${QUEV_SIGN_SCRIPT})
  # The settings as a file that changes only when they do: a rule that depends on it
  # runs again after a reconfigure that turns signing on or off or changes it.
  set(settings ${CMAKE_CURRENT_BINARY_DIR}/${target}-signing.txt)
  list(JOIN command "\n" content)
  file(CONFIGURE OUTPUT ${settings} CONTENT "${content}\n" @ONLY)
  list(APPEND depends ${settings})
  set(${command_var} ${command} PARENT_SCOPE)
  set(${depends_var} ${depends} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  get_filename_component(name "${FILE}" NAME)
  file(REMOVE "${FILE}.sha256")
  if(PKCS12)
    set(signed "${FILE}.signed")
    file(REMOVE "${signed}")
    set(args sign -pkcs12 "${PKCS12}" -h sha256)
    if(PASSWORD_FILE)
      list(APPEND args -readpass "${PASSWORD_FILE}")
    endif()
    if(TIMESTAMP_URL)
      list(APPEND args -ts "${TIMESTAMP_URL}")
    endif()
    if(NOT SIGN_TIME STREQUAL "")
      list(APPEND args -time "${SIGN_TIME}")
    endif()
    execute_process(COMMAND "${OSSLSIGNCODE}" ${args} -in "${FILE}" -out "${signed}"
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0 OR NOT EXISTS "${signed}")
      file(REMOVE "${signed}" "${FILE}")
      if(out MATCHES "PKCS#12")
        set(why "the certificate file ${PKCS12} could not be opened with the password in "
          "QUEV_SIGN_PASSWORD_FILE (${PASSWORD_FILE}): a wrong password, or not a PKCS#12 file")
      else()
        set(why "osslsigncode failed (exit status ${status})")
      endif()
      string(JOIN "" why ${why})
      string(STRIP "${out}" out)
      message(FATAL_ERROR "Signing ${name} failed: ${why}. The unsigned ${name} was removed.\n"
        "osslsigncode said:\n${out}")
    endif()
    # osslsigncode writes a plain file; the signed program keeps the linker's modes.
    file(CHMOD "${signed}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
    file(RENAME "${signed}" "${FILE}")
  endif()
  # sha256sum's format: the hash, two spaces, the file's name, so that
  # `sha256sum -c quev-setup.exe.sha256` checks it in the file's folder.
  file(SHA256 "${FILE}" hash)
  file(WRITE "${FILE}.sha256.part" "${hash}  ${name}\n")
  file(RENAME "${FILE}.sha256.part" "${FILE}.sha256")
endif()
