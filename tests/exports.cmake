# Checks the dynamic symbol table of each shared object: every symbol it defines belongs to its
# own interface, so no object carries another's code or a test hook.
#   cmake -DNM=<nm> -DLIB=<file> -DOWN=<regex> -P exports.cmake
# OWN matches the (demangled) names the object may define; the linker's own markers are allowed.
# Every name must carry a version node (name@@TESKCLI_1).
execute_process(COMMAND ${NM} -D --defined-only -C ${LIB}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(count 0)
set(foreign)
set(unversioned)
find_program(CXXFILT NAMES c++filt llvm-cxxfilt)
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
        continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
        continue()
    endif()
    # The version script's node (TESKCLI_1) shows as an absolute symbol of its own (llvm-nm
    # gives it its own node as well).
    if(line MATCHES "^[0-9a-f]+ A (TESK[A-Z]+_[0-9.]+)(@@TESK[A-Z]+_[0-9.]+)?$")
        continue()
    endif()
    # Every export carries the object's version node.
    if(name MATCHES "^([^@]+)@@?(TESK[A-Z]+_[0-9.]+)$")
        set(name "${CMAKE_MATCH_1}")
    else()
        list(APPEND unversioned "${name}")
    endif()
    # llvm-nm leaves a versioned C++ name mangled.
    if(name MATCHES "^_Z" AND CXXFILT)
        execute_process(COMMAND ${CXXFILT} "${name}" OUTPUT_VARIABLE name
            OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    math(EXPR count "${count} + 1")
    if(NOT name MATCHES "${OWN}")
        list(APPEND foreign "${name}")
    endif()
endforeach()
if(count EQUAL 0)
    message(FATAL_ERROR "${LIB} exports nothing")
endif()
if(foreign)
    list(JOIN foreign "\n  " text)
    message(FATAL_ERROR "${LIB} exports symbols outside its interface:\n  ${text}")
endif()
if(unversioned)
    list(JOIN unversioned "\n  " text)
    message(FATAL_ERROR "${LIB} exports symbols without a version node:\n  ${text}")
endif()
message(STATUS "${LIB}: ${count} symbols, all its own")
