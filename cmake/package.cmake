# The Debian packages, one per install component (cmake/install.cmake), made by
# scripts/package.sh with cpack -G DEB:
#   libteskcli1      runtime: the shared libraries, the converter, the catalogue, the examples
#   teskcli-tools    ccr, qalmsgc, qalrefd and its systemd unit, their manual pages
#   libteskcli-dev   teskcli.h, the link names, teskcli.pc, the CMake package, teskcli(3)
# The dependencies on other packages come from dpkg-shlibdeps; those between the three are
# exact, since the libraries of one build belong together.
set(CPACK_PACKAGE_NAME teskcli)
set(CPACK_PACKAGE_VENDOR "teskcli")
set(CPACK_PACKAGE_CONTACT "teskcli maintainers <teskcli@localhost>")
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

include(CPack)
