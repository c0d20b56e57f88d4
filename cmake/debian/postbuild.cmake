# Runs after cpack has made the packages (CPACK_POST_BUILD_SCRIPTS), and mends what CPack leaves:
# - A package with shared libraries in the library folder gets postinst and postrm scripts that
#   call ldconfig; the runtime package asks for ldconfig through its trigger instead (the control
#   file "triggers"), so those scripts are taken out.
# - A -dbgsym package's md5sums names its files by the path they had while packaging, and it has
#   no /usr/share/doc: the sums are made again, and its doc folder is a link to that of the package
#   it belongs to, on which it depends.
# Each mended package is built again from its unpacked tree.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.d?deb$")
        continue()
    endif()
    set(tree "${deb}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    set(mended FALSE)
    if(EXISTS "${tree}/DEBIAN/triggers")
        file(READ "${tree}/DEBIAN/triggers" triggers)
        if(triggers MATCHES "activate-noawait ldconfig")
            file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
            set(mended TRUE)
        endif()
    endif()
    if(deb MATCHES "\\.ddeb$")
        file(STRINGS "${tree}/DEBIAN/control" package REGEX "^Package: ")
        string(REGEX REPLACE "^Package: (.*)-dbgsym$" "\\1" owner "${package}")
        file(MAKE_DIRECTORY "${tree}/usr/share/doc")
        file(CREATE_LINK "${owner}" "${tree}/usr/share/doc/${owner}-dbgsym" SYMBOLIC)
        file(GLOB_RECURSE files RELATIVE "${tree}" "${tree}/usr/*")
        list(SORT files)
        set(sums "")
        foreach(f IN LISTS files)
            if(NOT IS_SYMLINK "${tree}/${f}")
                file(MD5 "${tree}/${f}" sum)
                string(APPEND sums "${sum}  ${f}\n")
            endif()
        endforeach()
        file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
        set(mended TRUE)
    endif()
    if(mended)
        file(REMOVE "${deb}")
        execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}"
            OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    endif()
    file(REMOVE_RECURSE "${tree}")
endforeach()
