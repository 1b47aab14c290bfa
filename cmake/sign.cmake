# Signing and the checksum of a finished installer file, included from quev.cmake.
#
#   Cache variables:
#     QUEV_SIGN_PKCS12         PKCS#12 file with the code-signing certificate and its
#                              private key. Empty (the default): nothing is signed, and
#                              neither a certificate nor osslsigncode is needed. Set, the
#                              build also needs QUEV_CLIENT_IMAGE: a signed installer
#                              carries the release's client, never the sample client.
#     QUEV_SIGN_PASSWORD_FILE  file whose whole content is the password of that file;
#                              line breaks at its end are ignored (empty: no password).
#                              Only the file's name is ever on a command line;
#                              osslsigncode reads the password itself.
#     QUEV_SIGN_TIMESTAMP_URL  RFC 3161 time-stamp server (empty: no time stamp).
#     QUEV_SIGN_TIME           signing time, in seconds since 1970 (empty: the time of
#                              the build). Defaults to SOURCE_DATE_EPOCH at the first
#                              configure. A fixed time makes the signed file repeatable.
#     QUEV_SIGN_TIMEOUT        seconds osslsigncode may take (a time-stamp server that
#                              never answers must not hang the build); default 300.
#     QUEV_ALLOW_UNSIGNED_CLIENT  OFF (the default): a signed build's client image must
#                              carry a present and intact Authenticode signature of its
#                              own: the configure stops otherwise, and the packing
#                              checks it again (quev-pack --require-signed-client;
#                              quev_add_installer, quev.cmake). ON: an unsigned client
#                              is packed all the same.
#
#   quev_signing_step(<target> <file> <packed-var> <command-var> <depends-var>)
#     Where the packing command must write (<packed-var>), one command to run after
#     it (for add_custom_command's COMMAND) and the files a rule running it must
#     depend on: a change of the signing settings, of the certificate or of the
#     password file signs again. Unsigned, the packed file is <file> itself and the
#     command writes <file>.sha256 in sha256sum's format. Signed, the tool packs to
#     <file>.unsigned; the command signs that into <file>.signed, renames the signed
#     file to <file> and writes the checksum of the signed file, so an unsigned file
#     never stands under the name of the signed one.
#
# As a script:
#   cmake -DFILE=<file> [-DPACKED=<file.unsigned> -DOSSLSIGNCODE=<program> -DPKCS12=<file>
#         -DPASSWORD_FILE=<file> -DTIMESTAMP_URL=<url> -DSIGN_TIME=<seconds>
#         -DSIGN_TIMEOUT=<seconds>] -P sign.cmake
# signs PACKED into FILE when PKCS12 is given, then writes FILE.sha256. When signing
# fails it removes PACKED, FILE.signed and FILE (so no unsigned or stale file
# stands where a signed one is expected) and stops with a message. A run that is
# killed leaves at most the two temporaries, which the next run removes first.

if(NOT CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(QUEV_SIGN_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  set(QUEV_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file to sign the installer with (empty: not signed)")
  set(QUEV_SIGN_PASSWORD_FILE "" CACHE FILEPATH
    "File whose whole content is the PKCS#12 file's password (line breaks at its end are ignored)")
  set(QUEV_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the signature (empty: none)")
  set(QUEV_SIGN_TIME "$ENV{SOURCE_DATE_EPOCH}" CACHE STRING
    "Signing time in seconds since 1970 (empty: the time of the build)")
  set(QUEV_SIGN_TIMEOUT 300 CACHE STRING "Seconds the signing (with its time stamp) may take")
  option(QUEV_ALLOW_UNSIGNED_CLIENT "A signed installer may carry a client image without a signature of its own" OFF)
endif()

# Stops the configure when a signing setting cannot work.
function(_quev_check_signing_settings)
  if(NOT EXISTS "${QUEV_SIGN_PKCS12}" OR IS_DIRECTORY "${QUEV_SIGN_PKCS12}")
    message(FATAL_ERROR "QUEV_SIGN_PKCS12: ${QUEV_SIGN_PKCS12}: no such file")
  endif()
  if(QUEV_SIGN_PASSWORD_FILE AND (NOT EXISTS "${QUEV_SIGN_PASSWORD_FILE}" OR IS_DIRECTORY "${QUEV_SIGN_PASSWORD_FILE}"))
    message(FATAL_ERROR "QUEV_SIGN_PASSWORD_FILE: ${QUEV_SIGN_PASSWORD_FILE}: no such file")
  endif()
  if(NOT QUEV_CLIENT_IMAGE)
    message(FATAL_ERROR "QUEV_SIGN_PKCS12 is set, but QUEV_CLIENT_IMAGE is not: a signed installer must "
      "carry the release's client, not the bundled sample client (set QUEV_CLIENT_IMAGE to the client executable)")
  endif()
  if(NOT QUEV_SIGN_TIMEOUT MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "QUEV_SIGN_TIMEOUT: \"${QUEV_SIGN_TIMEOUT}\" is not a number of seconds")
  endif()
  if(NOT QUEV_SIGN_TIME MATCHES "^[0-9]*$")
    message(FATAL_ERROR "QUEV_SIGN_TIME: \"${QUEV_SIGN_TIME}\" is not a number of seconds since 1970")
  endif()
  find_program(QUEV_OSSLSIGNCODE osslsigncode)
  if(NOT QUEV_OSSLSIGNCODE)
    message(FATAL_ERROR "QUEV_SIGN_PKCS12 is set, but osslsigncode was not found (scripts/bootstrap installs it)")
  endif()
endfunction()

function(quev_signing_step target file packed_var command_var depends_var)
  set(command ${CMAKE_COMMAND} -DFILE=${file})
  set(packed ${file})
  set(depends ${QUEV_SIGN_SCRIPT})
  if(QUEV_SIGN_PKCS12)
    _quev_check_signing_settings()
    set(packed ${file}.unsigned)
    list(APPEND command -DPACKED=${packed} -DOSSLSIGNCODE=${QUEV_OSSLSIGNCODE} -DPKCS12=${QUEV_SIGN_PKCS12}
      -DPASSWORD_FILE=${QUEV_SIGN_PASSWORD_FILE} -DTIMESTAMP_URL=${QUEV_SIGN_TIMESTAMP_URL}
      -DSIGN_TIME=${QUEV_SIGN_TIME} -DSIGN_TIMEOUT=${QUEV_SIGN_TIMEOUT})
    list(APPEND depends ${QUEV_SIGN_PKCS12} ${QUEV_SIGN_PASSWORD_FILE})
  endif()
  list(APPEND command -P ${QUEV_SIGN_SCRIPT})
  # The settings as a file that changes only when they do: a rule that depends on it
  # runs again after a reconfigure that turns signing on or off or changes it.
  set(settings ${CMAKE_CURRENT_BINARY_DIR}/${target}-signing.txt)
  list(JOIN command "\n" content)
  file(CONFIGURE OUTPUT ${settings} CONTENT "${content}\n" @ONLY)
  list(APPEND depends ${settings})
  set(${packed_var} ${packed} PARENT_SCOPE)
  set(${command_var} ${command} PARENT_SCOPE)
  set(${depends_var} ${depends} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  get_filename_component(name "${FILE}" NAME)
  file(REMOVE "${FILE}.sha256")
  if(PKCS12)
    set(signed "${FILE}.signed")
    # A signing that fails ends here, with the temporaries and FILE gone.
    macro(_quev_signing_failed)
      file(REMOVE "${signed}" "${PACKED}" "${FILE}")
      string(JOIN "" why ${ARGV})
      string(STRIP "${out}" out)
      message(FATAL_ERROR "Signing ${name} failed: ${why}. No ${name} was left.\n"
        "osslsigncode said:\n${out}")
    endmacro()
    file(REMOVE "${signed}")
    if(NOT SIGN_TIMEOUT)
      set(SIGN_TIMEOUT 300)
    endif()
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
    execute_process(COMMAND "${OSSLSIGNCODE}" ${args} -in "${PACKED}" -out "${signed}"
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT ${SIGN_TIMEOUT})
    if(NOT status EQUAL 0 OR NOT EXISTS "${signed}")
      if(status MATCHES "timeout")
        # execute_process's words when it ended the run at the bound.
        _quev_signing_failed("osslsigncode did not finish within ${SIGN_TIMEOUT} s ("
          "a time-stamp server that does not answer? QUEV_SIGN_TIMEOUT sets the bound)")
      elseif(out MATCHES "mac verify failure")
        # OpenSSL's word for a PKCS#12 file whose integrity check fails with this password.
        _quev_signing_failed("the certificate file ${PKCS12} could not be opened with the password in "
          "QUEV_SIGN_PASSWORD_FILE (${PASSWORD_FILE}): a wrong password")
      else()
        _quev_signing_failed("osslsigncode failed (exit status ${status})")
      endif()
    endif()
    # osslsigncode writes a plain file; the signed program keeps the linker's modes.
    execute_process(COMMAND chmod 755 "${signed}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
      _quev_signing_failed("the signed file's modes could not be set")
    endif()
    file(RENAME "${signed}" "${FILE}" RESULT status)
    if(NOT status EQUAL 0)
      set(out "")
      _quev_signing_failed("the signed file could not be renamed to ${name} (${status})")
    endif()
    file(REMOVE "${PACKED}")
  endif()
  # sha256sum's format: the hash, two spaces, the file's name, so that
  # `sha256sum -c quev-setup.exe.sha256` checks it in the file's folder.
  file(SHA256 "${FILE}" hash)
  file(WRITE "${FILE}.sha256.part" "${hash}  ${name}\n")
  file(RENAME "${FILE}.sha256.part" "${FILE}.sha256")
endif()
