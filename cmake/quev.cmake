# The project's build helpers, included once from the top-level CMakeLists.txt:
#
#   quev_add_installer(<target> IMAGE <client.exe> STAMP <version>
#                      [IMAGE_TARGET <target>] [OUTPUT_DIRECTORY <dir>] [RELEASE]
#                      [PROGRAM <program target>])
#     Makes the installer <dir>/<target>.exe (default dir: the current binary
#     folder) that carries IMAGE and STAMP: the installer program
#     (quev-setup-program, linked once in setup/quev-setup) with the stamp and the
#     image packed after it by the host tool quev-pack, no linking (PROGRAM:
#     another program instead: quev-setup-program-own, or a test build,
#     tests/CMakeLists.txt). The stamp is
#     checked here; quev-pack checks the image when it packs (it may be an output
#     of IMAGE_TARGET), so a change of the file re-checks and repacks it.
#     <target> is a custom target; its property QUEV_INSTALLER_FILE holds the
#     installer's full path (for steps that work on the finished file). RELEASE
#     marks the shipped installer: right after packing it is signed when
#     QUEV_SIGN_PKCS12 is set (packed to a temporary name and renamed once
#     signed), and its checksum is written beside it (quev_signing_step,
#     sign.cmake). A signed one carries a signed client: the configure stops
#     when the image has no present and intact Authenticode signature, and the
#     packing checks it again (--require-signed-client), unless
#     QUEV_ALLOW_UNSIGNED_CLIENT is ON.
#
#   quev_add_setup_program(<target> [OWN_SHORTCUTS] [DEFINITIONS ...])
#     The installer program (setup/quev-setup/main.cpp on the Windows System),
#     built small and stripped: quev-setup-program, the one every shipped
#     installer is packed from by default, and its test builds, each with one
#     setting of main.cpp changed through DEFINITIONS (tests/CMakeLists.txt).
#     OWN_SHORTCUTS: on the System that never starts PowerShell (the shortcuts
#     written by the installer's own link writer alone): quev-setup-program-own,
#     which QUEV_SHORTCUTS=own packs the shipped installer from.
#
#   quev_refuse_installer(<installer file> <message>)
#     Stops the configure with <message> after removing the installer file an
#     earlier build left, its checksum and its signing temporaries: a configure
#     that refuses the image or the stamp leaves no older installer that a
#     `sha256sum -c` would still call good.
#
#   quev_add_client(<target> [DEFINITIONS ...])
#     The sample client, or a test client built from the same source with other
#     handshake behaviour (setup/sample-client/main.cpp), on the client library
#     (setup/quev-client).
#
#   QUEV_PACK, quev_check_client_image, quev_check_version_stamp: payload-checks.cmake
#   (quev-pack, which holds the checks, built for the build machine).
#   quev_signing_step and the signing cache variables: sign.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/payload-checks.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sign.cmake)

set(QUEV_CLIENT_SOURCE ${PROJECT_SOURCE_DIR}/setup/sample-client/main.cpp)

function(quev_add_setup_program target)
  cmake_parse_arguments(arg "OWN_SHORTCUTS" "" "DEFINITIONS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/setup/quev-setup)
  add_executable(${target} WIN32 ${dir}/main.cpp ${dir}/nothrow_runtime.cpp)
  if(arg_OWN_SHORTCUTS)
    target_link_libraries(${target} PRIVATE quev_windows_system_own)
  else()
    target_link_libraries(${target} PRIVATE quev_windows_system)
  endif()
  if(arg_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  endif()
  target_compile_options(${target} PRIVATE ${QUEV_LEAN_FLAGS})
  target_link_options(${target} PRIVATE ${QUEV_LEAN_LINK_FLAGS})
endfunction()

function(quev_refuse_installer installer why)
  file(REMOVE ${installer} ${installer}.sha256 ${installer}.unsigned ${installer}.signed)
  message(FATAL_ERROR "${why}")
endfunction()

function(quev_add_installer target)
  cmake_parse_arguments(arg "RELEASE" "IMAGE;STAMP;IMAGE_TARGET;OUTPUT_DIRECTORY;PROGRAM" "" ${ARGN})
  if(NOT arg_PROGRAM)
    set(arg_PROGRAM quev-setup-program)
  endif()
  if(arg_OUTPUT_DIRECTORY)
    set(dir ${arg_OUTPUT_DIRECTORY})
  else()
    set(dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(installer ${dir}/${target}.exe)
  quev_check_version_stamp("${arg_STAMP}" error)
  if(error)
    quev_refuse_installer(${installer} "${target}: ${error}")
  endif()
  get_filename_component(image "${arg_IMAGE}" ABSOLUTE)

  # The stamp goes to the tool as a file, byte for byte; rewritten only when it
  # changes, so that a configure alone repacks nothing.
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}-stamp.txt)
  set(old "")
  if(EXISTS ${stamp})
    file(READ ${stamp} old)
  endif()
  if(NOT old STREQUAL arg_STAMP)
    file(WRITE ${stamp} "${arg_STAMP}")
  endif()

  # The shipped installer is signed (when signing is set up) and checksummed in
  # the same rule that packs it; its old checksum goes first, so a rule stopped
  # half way always runs again.
  set(packed ${installer})
  set(release_before "")
  set(release_steps "")
  set(release_depends "")
  set(release_outputs "")
  set(pack_options "")
  if(arg_RELEASE)
    quev_signing_step(${target} ${installer} packed sign_command release_depends)
    if(QUEV_SIGN_PKCS12 AND NOT QUEV_ALLOW_UNSIGNED_CLIENT)
      quev_check_client_signature("${image}" error)
      if(error)
        string(CONCAT why "QUEV_CLIENT_IMAGE: ${error}. A signed installer (QUEV_SIGN_PKCS12) carries a signed "
          "client: sign the client image first (with the installer's certificate and a time stamp), or set "
          "QUEV_ALLOW_UNSIGNED_CLIENT=ON to ship it unsigned")
        quev_refuse_installer(${installer} "${why}")
      endif()
      set(pack_options --require-signed-client)
    endif()
    set(release_before COMMAND ${CMAKE_COMMAND} -E rm -f ${installer}.sha256)
    set(release_steps COMMAND ${sign_command})
    set(release_outputs ${installer}.sha256)
  endif()
  add_custom_command(OUTPUT ${installer} ${release_outputs}
    ${release_before}
    COMMAND ${QUEV_PACK} pack --program $<TARGET_FILE:${arg_PROGRAM}> --image ${image} --stamp-file ${stamp}
      --output ${packed} ${pack_options}
    ${release_steps}
    DEPENDS ${QUEV_PACK} ${arg_PROGRAM} ${image} ${stamp} ${arg_IMAGE_TARGET} ${release_depends}
    COMMENT "Packing ${target}.exe"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${installer})
  add_dependencies(${target} quev-pack)
  set_target_properties(${target} PROPERTIES QUEV_INSTALLER_FILE ${installer})
endfunction()

function(quev_add_client target)
  cmake_parse_arguments(arg "" "" "DEFINITIONS" ${ARGN})
  add_executable(${target} WIN32 ${QUEV_CLIENT_SOURCE})
  target_link_libraries(${target} PRIVATE quev_client shell32 ole32 uuid)
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE ${arg_DEFINITIONS})
  target_link_options(${target} PRIVATE -municode -mwindows)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/clients)
endfunction()
