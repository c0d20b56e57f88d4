# Runs while installing: writes a file that names installed paths for the prefix given then
# (cmake --install --prefix DIR, or the packages' /usr), and installs it. Each install writes
# its own copy, so installs of one build into several prefixes may run at once.
#   teskcli_install_configured(TEMPLATE DESTINATION NAME)
# The template's @TESKCLI_PREFIX@, @TESKCLI_DATADIR@ and the build's variables are filled in;
# a systemd unit's /usr/local/sbin/ (its path as written) becomes the installed sbin.
function(teskcli_install_configured template destination name)
    set(TESKCLI_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(TESKCLI_DATADIR "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/teskcli")
    file(READ "${template}" text)
    string(CONFIGURE "${text}" text @ONLY)
    string(REPLACE "/usr/local/sbin/" "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/" text
        "${text}")
    string(RANDOM LENGTH 12 tag)
    set(dir "${TESKCLI_INSTALL_GEN}/at-install-${tag}")
    file(WRITE "${dir}/${name}" "${text}")
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${destination}" TYPE FILE
        FILES "${dir}/${name}")
    file(REMOVE_RECURSE "${dir}")
endfunction()
