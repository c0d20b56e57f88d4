# The Debian packages, one per install component (cmake/install.cmake), made by
# scripts/package.sh with cpack -G DEB:
#   libteskcli1      runtime: the shared libraries, the converter, the catalogue, the examples
#   teskcli-tools    ccr, qalmsgc, qalrefd and its systemd unit, their manual pages
#   libteskcli-dev   teskcli.h, the link names, teskcli.pc, the CMake package, teskcli(3)
# The dependencies on other packages come from dpkg-shlibdeps; those between the three are
# exact, since the libraries of one build belong together. The programs and libraries are
# stripped; their debugging information goes into a -dbgsym package (.ddeb) for each.
# Each package has its copyright file and changelog.Debian.gz (cmake/debian/), gzipped manual
# pages (cmake/install.cmake), and the runtime package runs ldconfig through a trigger.
set(TESKCLI_PACKAGE_MAINTAINER "" CACHE STRING
    "The packages' maintainer, \"Name <address>\" (default: DEBFULLNAME and DEBEMAIL)")
if(TESKCLI_PACKAGE_MAINTAINER STREQUAL "")
    if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
        set(_name "$ENV{DEBFULLNAME}")
        if(_name STREQUAL "")
            set(_name "teskcli maintainers")
        endif()
        set(TESKCLI_PACKAGE_MAINTAINER "${_name} <$ENV{DEBEMAIL}>")
    else()
        set(TESKCLI_PACKAGE_MAINTAINER "teskcli maintainers <maintainers@teskcli.invalid>")
    endif()
endif()
set(TESKCLI_PACKAGE_LICENSE "No licence has been stated for this tree; all rights are the authors'."
    CACHE STRING "The licence text of the packages' copyright file")

set(CPACK_PACKAGE_NAME teskcli)
set(CPACK_PACKAGE_VENDOR "teskcli")
set(CPACK_PACKAGE_CONTACT "${TESKCLI_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY teskcli)
set(CPACK_GENERATOR DEB)
# Files that name an installed path are written for the prefix the package installs to.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime tools dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The tools need the runtime package's libraries, which lie in another package's tree while
# packaging: dpkg-shlibdeps finds the same libraries (same SONAMEs) in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/ccr ${PROJECT_BINARY_DIR}/teskuapi ${PROJECT_BINARY_DIR}/teskmsg
    ${PROJECT_BINARY_DIR}/port)
# A shlibs file in the runtime package (the only one with libraries), so that packages built
# against it depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(_teskcli_exact "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libteskcli${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack's own postinst and postrm (direct ldconfig calls) come out again after the build.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/postbuild.cmake)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "client runtime library of the database product
libteskcli.so gives client programs the installation's directories and configuration
files, the environments of a server instance, its report log, numbered messages from the
message catalogue, code-set conversion and core dump files. The package holds the shared
libraries, the code-set converter, the compiled message catalogue of locale C and sample
configuration files.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME teskcli-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# postinst makes the service user of qalrefd.service.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/tools/postinst)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${_teskcli_exact})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "command-line tools of the teskcli runtime library
ccr, a client of the library for the shell (paths, environments, report log, messages,
core dump files, code-set conversion); qalmsgc, the message catalogue compiler; and
qalrefd, a reference server instance for trying client programs, with a systemd unit.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libteskcli-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${_teskcli_exact})")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkg-config, cmake")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "development files of the teskcli runtime library
The C header teskcli.h, the link names of the libraries, the pkg-config file teskcli.pc,
the CMake package (find_package(teskcli) and the target teskcli::teskcli) and teskcli(3).")

# /usr/share/doc/PACKAGE/: the copyright file and the Debian changelog, gzipped without a name
# or time stamp so that two builds of one tree give the same bytes. The date is the build's
# (SOURCE_DATE_EPOCH when set).
string(TIMESTAMP _teskcli_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP TESKCLI_YEAR "%Y" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in
    ${TESKCLI_INSTALL_GEN}/debian/copyright @ONLY)
foreach(_comp RUNTIME TOOLS DEV)
    string(TOLOWER ${_comp} _component)
    set(PKG ${CPACK_DEBIAN_${_comp}_PACKAGE_NAME})
    set(VERSION ${_teskcli_exact})
    set(DATE ${_teskcli_date})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
        ${TESKCLI_INSTALL_GEN}/debian/${PKG}/changelog.Debian @ONLY)
    execute_process(COMMAND gzip -n -9 -f -k ${TESKCLI_INSTALL_GEN}/debian/${PKG}/changelog.Debian
        COMMAND_ERROR_IS_FATAL ANY)
    # Only in the packages: a plain cmake --install leaves them out.
    install(FILES ${TESKCLI_INSTALL_GEN}/debian/copyright
        ${TESKCLI_INSTALL_GEN}/debian/${PKG}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PKG} COMPONENT ${_component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
