# Run by CPack after it has made the Debian package (CPACK_POST_BUILD_SCRIPTS,
# deploy/packaging.cmake): rebuilds each .deb from its own contents so that
# two builds of one commit give the same bytes, wherever, whenever and by
# whomever they ran. CPack's archives carry the clock of the build unless
# SOURCE_DATE_EPOCH is set, and the modes of its staging tree, whose
# directories follow the umask of the build (0700 under umask 077). Here
# every member gets the time SOURCE_DATE_EPOCH, the usual modes (0755 for
# directories and executables, 0644 for the rest) and owner root, and
# dpkg-deb writes the members in name order. Files, control fields and
# maintainer scripts stay exactly as CPack made them.
#
# SOURCE_DATE_EPOCH: from the environment when set, else the time of the
# source tree's last commit, else (a source tarball without .git, whose
# files carry the commit's time) the time of its top CMakeLists.txt.

function(hbgen_source_date_epoch out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(${out} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  # Only the source tree's own repository counts, not one it was unpacked in.
  execute_process(
    COMMAND git -C "${CPACK_HBGEN_SOURCE_DIR}" rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  file(REAL_PATH "${CPACK_HBGEN_SOURCE_DIR}" source)
  set(epoch "")
  if(status EQUAL 0 AND top STREQUAL source)
    execute_process(
      COMMAND git -C "${CPACK_HBGEN_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status ERROR_QUIET)
  endif()
  if(NOT status EQUAL 0 OR epoch STREQUAL "")
    file(TIMESTAMP "${CPACK_HBGEN_SOURCE_DIR}/CMakeLists.txt" epoch "%s" UTC)
  endif()
  set(${out} "${epoch}" PARENT_SCOPE)
endfunction()

function(hbgen_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "reproducible package: '${ARGN}' failed: ${status}")
  endif()
endfunction()

hbgen_source_date_epoch(epoch)
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "reproducible package: SOURCE_DATE_EPOCH '${epoch}' is not a number")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
# Names sort and messages read the same under any locale.
set(ENV{LC_ALL} C.UTF-8)

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  # umask 022: the extracted tree keeps the archive's modes whoever runs this.
  # The modes are then made the usual ones (directories and executables 0755,
  # other files 0644), whatever the umask of the build that staged them.
  hbgen_run(sh -ec "umask 022
    dpkg-deb --raw-extract \"$1\" \"$2\"
    find \"$2\" -type d -exec chmod 0755 {} +
    find \"$2\" -type f -perm /0111 -exec chmod 0755 {} +
    find \"$2\" -type f ! -perm /0111 -exec chmod 0644 {} +
    find \"$2\" -exec touch --no-dereference --date=@$3 {} +
    rm -f \"$1\"
    dpkg-deb --root-owner-group -Zgzip -z9 --build \"$2\" \"$1\" >/dev/null"
    sh "${package}" "${tree}" "${epoch}")
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "reproducible package: ${package} (SOURCE_DATE_EPOCH=${epoch})")
endforeach()
