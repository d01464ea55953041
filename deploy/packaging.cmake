# Installation rules and the Debian package (`make package`, or `cpack` in a
# build directory).
#
# The package is built for the prefix /usr whatever prefix the build
# directory was configured with: the binary, the man page and the documents
# follow the prefix; the configuration, the unit and the log directory have
# the fixed places of a Debian system package (/etc, /lib/systemd/system,
# /var/log), which the unit and the example configuration name. A source
# install (`cmake --install`) puts the same files in the same places; a
# fresh build directory defaults to the prefix /usr, so the unit's
# ExecStart= finds the binary (the prefix and GNUInstallDirs are set in the
# top CMakeLists.txt, which lays out the build tree to match).

set(HBGEN_DEPLOY_DIR ${CMAKE_SOURCE_DIR}/deploy)
set(HBGEN_PACKAGE_NAME heartbeat-generator)
set(HBGEN_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${HBGEN_PACKAGE_NAME})
set(HBGEN_CONFIG_DIR /etc/${HBGEN_PACKAGE_NAME})
set(HBGEN_LOG_DIR /var/log/${HBGEN_PACKAGE_NAME})
set(HBGEN_SYSTEMD_UNIT_DIR /lib/systemd/system)

# Debian wants the man page, the changelog and documents larger than 4 KiB
# (the README) compressed with gzip -9n (no name or time stamp, so rebuilds
# give the same bytes).
set(HBGEN_GENERATED_DOCS ${CMAKE_BINARY_DIR}/deploy)
configure_file(${HBGEN_DEPLOY_DIR}/debian/changelog.in ${HBGEN_GENERATED_DOCS}/changelog @ONLY)
add_custom_command(
  OUTPUT ${HBGEN_GENERATED_DOCS}/heartbeat-generator.8.gz ${HBGEN_GENERATED_DOCS}/changelog.gz
         ${HBGEN_GENERATED_DOCS}/README.md.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/docs/heartbeat-generator.8
          > ${HBGEN_GENERATED_DOCS}/heartbeat-generator.8.gz
  COMMAND gzip -9n -c ${HBGEN_GENERATED_DOCS}/changelog > ${HBGEN_GENERATED_DOCS}/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/README.md > ${HBGEN_GENERATED_DOCS}/README.md.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/heartbeat-generator.8 ${HBGEN_GENERATED_DOCS}/changelog
          ${CMAKE_SOURCE_DIR}/README.md
  VERBATIM)
add_custom_target(hbgen_compressed_docs ALL
  DEPENDS ${HBGEN_GENERATED_DOCS}/heartbeat-generator.8.gz ${HBGEN_GENERATED_DOCS}/changelog.gz
          ${HBGEN_GENERATED_DOCS}/README.md.gz)

install(TARGETS heartbeat-generator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS heartbeat-emitter RUNTIME DESTINATION ${HBGEN_EMITTER_DIR})
# The DaemonSet's liveness probe (deploy/kubernetes/daemonset.yaml).
install(TARGETS heartbeat-probe RUNTIME DESTINATION ${HBGEN_EMITTER_DIR})
install(FILES ${HBGEN_GENERATED_DOCS}/heartbeat-generator.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${HBGEN_DEPLOY_DIR}/debian/copyright ${HBGEN_GENERATED_DOCS}/changelog.gz
        ${HBGEN_GENERATED_DOCS}/README.md.gz
        DESTINATION ${HBGEN_DOC_DIR})
# The recipes that ship the output file, which the README shows.
install(FILES ${HBGEN_DEPLOY_DIR}/shipping/rsyslog-heartbeat-generator.conf
        ${HBGEN_DEPLOY_DIR}/shipping/syslog-ng-heartbeat-generator.conf
        DESTINATION ${HBGEN_DOC_DIR}/examples)
install(FILES ${HBGEN_DEPLOY_DIR}/heartbeat.ini DESTINATION ${HBGEN_CONFIG_DIR})
install(FILES ${HBGEN_DEPLOY_DIR}/systemd/heartbeat-generator.service
        DESTINATION ${HBGEN_SYSTEMD_UNIT_DIR})
# Empty here; the package's postinst gives it to the service's user.
install(DIRECTORY DESTINATION ${HBGEN_LOG_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${HBGEN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Heartbeat generator maintainers <heartbeat-generator@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "metering heartbeat generator daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "A small daemon that runs beside a service on a cloud VM or in a Kubernetes\n\
cluster. It learns its instance from the cloud's instance-metadata service\n\
and writes one metering event, a JSON line, every period to standard output\n\
and to a size-rotated file.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross build's package is for the architecture it was built for (the
# arm64 preset, cmake/aarch64-linux-gnu.cmake), not the build machine's,
# which CPack would ask dpkg for.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://heartbeat-generator.example.org/")
# Library dependencies come from dpkg-shlibdeps; adduser and
# init-system-helpers (deb-systemd-helper, deb-systemd-invoke) are the
# maintainer scripts' own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libseccomp2: loaded at run time (dlopen) to build the steady state's filter.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~), libseccomp2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${HBGEN_DEPLOY_DIR}/debian/conffiles ${HBGEN_DEPLOY_DIR}/debian/postinst
    ${HBGEN_DEPLOY_DIR}/debian/prerm ${HBGEN_DEPLOY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Two builds of one commit give the same package: each .deb is rebuilt from
# its contents with fixed times, modes and owners and its members in name
# order (cmake/reproducible-deb.cmake), SOURCE_DATE_EPOCH from the
# environment or this tree's last commit.
set(CPACK_HBGEN_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/reproducible-deb.cmake)
include(CPack)
