# Makes the release kit zip (setup/quev-pack/CMakeLists.txt, target release-kit):
#   cmake -DKIT=<name> -DSTAGING=<folder> -DOUTPUT=<zip> -DREADME=<file> -DZIP=<zip program>
#         -DPROGRAM=<quev-setup-program.exe> -DPROGRAM_OWN=<quev-setup-program-own.exe>
#         -DPACK=<quev-pack> -DPACK_EXE=<quev-pack.exe>
#         -DSOURCES=<the source tree> -DCLIENT_FILES=<the client library's files, "|" between them>
#         -P make-kit.cmake
# The zip holds one folder <name> with both programs (the standard one and the
# one that never starts PowerShell), both packers, README.txt, the
# client library's sources (with the installer's sources it takes, as they are)
# and a minimal example client in client/, and
# SHA256SUMS (sha256sum's format, of all the others). Every entry has the same
# time and fixed modes, in a fixed order, so the zip depends on the files alone.
set(dir ${STAGING}/${KIT})
file(REMOVE_RECURSE ${STAGING})
file(MAKE_DIRECTORY ${dir} ${dir}/client)

# name in the kit | file | executable
set(entries "quev-setup-program.exe|${PROGRAM}|1" "quev-setup-program-own.exe|${PROGRAM_OWN}|1"
  "quev-pack|${PACK}|1" "quev-pack.exe|${PACK_EXE}|1" "README.txt|${README}|0")
string(REPLACE "|" ";" client_files "${CLIENT_FILES}")
foreach(source ${client_files} ${SOURCES}/setup/quev-setup/payload/sha256.h ${SOURCES}/setup/quev-setup/payload/sha256.cpp
    ${SOURCES}/setup/quev-setup/whitespace.h ${SOURCES}/setup/quev-setup/win/sysmessage.h)
  get_filename_component(name ${source} NAME)
  list(APPEND entries "client/${name}|${source}|0")
endforeach()
set(sums "")
set(names "")
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 file)
  list(GET entry 2 executable)
  file(COPY_FILE ${file} ${dir}/${name})
  if(executable)
    file(CHMOD ${dir}/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD ${dir}/${name} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  file(SHA256 ${dir}/${name} hash)
  string(APPEND sums "${hash}  ${name}\n")
  list(APPEND names ${KIT}/${name})
endforeach()
file(WRITE ${dir}/SHA256SUMS "${sums}")
file(CHMOD ${dir}/SHA256SUMS PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND names ${KIT}/SHA256SUMS)

# zip -X stores no owner and no access or change times, only the (here fixed)
# modification time, in local time: the same zone for every build.
if(NOT ZIP)
  message(FATAL_ERROR "Making ${OUTPUT}: zip was not found (scripts/bootstrap installs it)")
endif()
foreach(name ${names})
  execute_process(COMMAND touch -d "2000-01-01 00:00:00 UTC" ${name} WORKING_DIRECTORY ${STAGING})
endforeach()
file(REMOVE ${OUTPUT}.part)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP} -X -D -q -9 ${OUTPUT}.part ${names}
  WORKING_DIRECTORY ${STAGING} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "Making ${OUTPUT} failed (zip: ${status})")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
