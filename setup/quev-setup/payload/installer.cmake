# quev_add_installer(<target> IMAGE <client.exe> STAMP <version>
#                    [IMAGE_TARGET <target>] [OUTPUT_DIRECTORY <dir>])
# Links an installer that carries IMAGE and STAMP. The stamp is checked here; the
# image is checked when it is built (it may be an output of IMAGE_TARGET) and is
# taken in by the assembler's .incbin, so a change of the file re-checks it and
# relinks the installer. Paths are taken from where this file lies, so callers
# anywhere in the tree can use it.
include(${CMAKE_CURRENT_LIST_DIR}/checks.cmake)

# The installer's code apart from its payload, compiled once for every installer.
add_library(quev_installer_objects OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/../main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/payload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nothrow_runtime.cpp)
target_link_libraries(quev_installer_objects PRIVATE quev_win)
target_compile_options(quev_installer_objects PRIVATE ${QUEV_LEAN_FLAGS})

function(quev_add_installer target)
  set(QUEV_PAYLOAD_DIR ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  cmake_parse_arguments(arg "" "IMAGE;STAMP;IMAGE_TARGET;OUTPUT_DIRECTORY" "" ${ARGN})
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
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} -DOUTPUT=${checked} -P ${QUEV_PAYLOAD_DIR}/checks.cmake
    DEPENDS ${image} ${arg_IMAGE_TARGET} ${QUEV_PAYLOAD_DIR}/checks.cmake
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
endfunction()
