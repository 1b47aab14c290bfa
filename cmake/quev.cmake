# The project's build helpers, included once from the top-level CMakeLists.txt:
#
#   quev_add_installer(<target> IMAGE <client.exe> STAMP <version>
#                      [IMAGE_TARGET <target>] [OUTPUT_DIRECTORY <dir>] [RELEASE])
#     Links an installer that carries IMAGE and STAMP. The stamp is checked here;
#     the image is checked when it is built (it may be an output of IMAGE_TARGET)
#     and is taken in by the assembler's .incbin, so a change of the file
#     re-checks it and relinks the installer. The installer's own code comes from
#     the object library quev_installer_objects (setup/quev-setup). RELEASE marks
#     the shipped installer: signed when QUEV_SIGN_PKCS12 is set, with its
#     checksum beside it (quev_sign_and_checksum, sign.cmake).
#
#   quev_add_client(<target> [DEFINITIONS ...])
#     The sample client, or a test client built from the same source with other
#     handshake behaviour (setup/sample-client/main.cpp).
#
#   quev_check_client_image, quev_check_version_stamp: payload-checks.cmake.
#   quev_sign_and_checksum and the signing cache variables: sign.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/payload-checks.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sign.cmake)

set(QUEV_PAYLOAD_DIR ${PROJECT_SOURCE_DIR}/setup/quev-setup/payload)
set(QUEV_CLIENT_SOURCE ${PROJECT_SOURCE_DIR}/setup/sample-client/main.cpp)
set(QUEV_CHECKS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/payload-checks.cmake)

function(quev_add_installer target)
  cmake_parse_arguments(arg "RELEASE" "IMAGE;STAMP;IMAGE_TARGET;OUTPUT_DIRECTORY" "" ${ARGN})
  quev_check_version_stamp("${arg_STAMP}" error)
  if(error)
    message(FATAL_ERROR "${target}: ${error}")
  endif()
  get_filename_component(image "${arg_IMAGE}" ABSOLUTE)

  string(HEX "${arg_STAMP}" hex)
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE ",$" "" QUEV_STAMP_BYTES "${bytes}")
  set(QUEV_IMAGE_PATH "${image}")
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}-payload.S)
  configure_file(${QUEV_PAYLOAD_DIR}/payload.S.in ${asm} @ONLY)

  set(checked ${CMAKE_CURRENT_BINARY_DIR}/${target}-image.checked)
  add_custom_command(OUTPUT ${checked}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} -DOUTPUT=${checked} -P ${QUEV_CHECKS_SCRIPT}
    DEPENDS ${image} ${arg_IMAGE_TARGET} ${QUEV_CHECKS_SCRIPT}
    COMMENT "Checking the client image of ${target}"
    VERBATIM)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${image};${checked}")

  add_executable(${target} WIN32 $<TARGET_OBJECTS:quev_installer_objects> ${asm} ${checked})
  target_link_libraries(${target} PRIVATE quev_win)
  # Stripped, unused code dropped, the image in a page-aligned section of its own.
  target_link_options(${target} PRIVATE -municode -mwindows -s -Wl,--gc-sections
    -Wl,-T,${QUEV_PAYLOAD_DIR}/payload.ld)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${QUEV_PAYLOAD_DIR}/payload.ld)
  if(arg_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY})
  endif()
  if(arg_RELEASE)
    quev_sign_and_checksum(${target} $<TARGET_FILE:${target}>)
  endif()
endfunction()

function(quev_add_client target)
  cmake_parse_arguments(arg "" "" "DEFINITIONS" ${ARGN})
  add_executable(${target} WIN32 ${QUEV_CLIENT_SOURCE})
  target_link_libraries(${target} PRIVATE quev_portable)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/setup/quev-setup)
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE ${arg_DEFINITIONS})
  target_link_options(${target} PRIVATE -municode -mwindows)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/clients)
endfunction()
