# What `cmake --install` puts where, in three components that are also the Debian packages
# (cmake/package.cmake, scripts/package.sh):
#   runtime  the shared libraries, the converter, the compiled catalogues, the example files
#   tools    ccr, qalmsgc, qalrefd and its systemd unit, their manual pages
#   dev      teskcli.h, the link names, teskcli.pc, the CMake package files, teskcli(3)
# docs/install.md describes the installed tree.
include(CMakePackageConfigHelpers)

set(TESKCLI_INSTALL_GEN ${PROJECT_BINARY_DIR}/install-gen)

# The files that name an installed path (pkg-config's prefix, the example registry's
# directories, the unit's program) are written while installing (cmake/install_configured.cmake).
macro(_teskcli_install_configured component template destination name)
    install(CODE "
        set(TESKCLI_INSTALL_GEN \"${TESKCLI_INSTALL_GEN}\")
        set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
        set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
        set(CMAKE_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
        set(CMAKE_INSTALL_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
        set(PROJECT_VERSION \"${PROJECT_VERSION}\")
        include(\"${PROJECT_SOURCE_DIR}/cmake/install_configured.cmake\")
        teskcli_install_configured(\"${template}\" \"${destination}\" \"${name}\")
        " COMPONENT ${component})
endmacro()

# Run paths: the libraries find each other, and the converter they load by plain name, in their
# own folder; the programs find the libraries from their own folder. Nothing of the build tree
# stays in an installed file.
file(RELATIVE_PATH _teskcli_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH _teskcli_sbin_to_lib ${CMAKE_INSTALL_FULL_SBINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(teskcli teskuapi teskmsg port teskicnv PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(ccr PROPERTIES INSTALL_RPATH "$ORIGIN/${_teskcli_bin_to_lib}")
set_target_properties(qalrefd PROPERTIES INSTALL_RPATH "$ORIGIN/${_teskcli_sbin_to_lib}")
# qalmsgc uses no library of the project.
set_target_properties(qalmsgc PROPERTIES INSTALL_RPATH "")

# The public libraries with their versioned names; the link names (libteskcli.so) go with dev.
install(TARGETS teskcli teskuapi teskmsg
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
# The port is internal: programs never link it by name, so it has no link name.
install(TARGETS port LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
# The converter is loaded at run time as libteskicnv.so, the one name it has.
install(TARGETS teskicnv LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_BINARY_DIR}/msg/ DESTINATION ${CMAKE_INSTALL_DATADIR}/teskcli/MSG
    COMPONENT runtime FILES_MATCHING PATTERN qalmsgctl PATTERN ostrabase
    PATTERN CMakeFiles EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/examples/qalsysconfig
    DESTINATION ${CMAKE_INSTALL_DATADIR}/teskcli/examples COMPONENT runtime)
_teskcli_install_configured(runtime ${PROJECT_SOURCE_DIR}/cmake/examples/registry.reg.in
    ${CMAKE_INSTALL_DATADIR}/teskcli/examples registry.reg)
# The example installation that qalrefd.service serves out of the box.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/examples/ETC/DB01.cfg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/teskcli/examples/ETC COMPONENT runtime)
_teskcli_install_configured(runtime ${PROJECT_SOURCE_DIR}/cmake/examples/service.reg.in
    ${CMAKE_INSTALL_DATADIR}/teskcli/examples service.reg)

install(TARGETS ccr qalmsgc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(TARGETS qalrefd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tools)
_teskcli_install_configured(tools ${PROJECT_SOURCE_DIR}/server/qalrefd.service
    lib/systemd/system qalrefd.service)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/sysusers.conf DESTINATION lib/sysusers.d
    RENAME qalrefd.conf COMPONENT tools)
# The documents the unit's comment names: the server, and the port's environment and IPC folder.
install(FILES ${PROJECT_SOURCE_DIR}/docs/server.md ${PROJECT_SOURCE_DIR}/docs/port.md
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/teskcli-tools COMPONENT tools)
# The manual pages carry the project's version, and are installed gzipped (without a name or
# time stamp in the gzip header, so that a build gives the same bytes each time).
foreach(page ccr.1 qalmsgc.1 qalrefd.8 teskcli.3)
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${TESKCLI_INSTALL_GEN}/man/${page} @ONLY)
    execute_process(COMMAND gzip -n -9 -f -k ${TESKCLI_INSTALL_GEN}/man/${page}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${TESKCLI_INSTALL_GEN}/man/ccr.1.gz ${TESKCLI_INSTALL_GEN}/man/qalmsgc.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${TESKCLI_INSTALL_GEN}/man/qalrefd.8.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT tools)

install(FILES ${PROJECT_SOURCE_DIR}/include/teskcli.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
_teskcli_install_configured(dev ${PROJECT_SOURCE_DIR}/cmake/teskcli.pc.in
    ${CMAKE_INSTALL_LIBDIR}/pkgconfig teskcli.pc)
install(FILES ${TESKCLI_INSTALL_GEN}/man/teskcli.3.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

# The CMake package finds its files relative to itself, so it is written once, here.
set(_teskcli_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/teskcli)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/teskcliConfig.cmake.in
    ${TESKCLI_INSTALL_GEN}/teskcliConfig.cmake
    INSTALL_DESTINATION ${_teskcli_cmakedir}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
# A later 1.x serves a program written for 1.0; 2.0 does not.
write_basic_package_version_file(${TESKCLI_INSTALL_GEN}/teskcliConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${TESKCLI_INSTALL_GEN}/teskcliConfig.cmake
    ${TESKCLI_INSTALL_GEN}/teskcliConfigVersion.cmake
    DESTINATION ${_teskcli_cmakedir} COMPONENT dev)

# The Debian packages made from these components.
include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
