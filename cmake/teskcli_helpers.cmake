# What every program and shared library of the tree needs, applied by the folder that defines the
# target (include()d once from the top CMakeLists.txt, before any folder):
#
#   teskcli_target(<target> [NO_UNDEFINED])
#
# - The converter's folder on the build run path, and the converter built first: a plain-name
#   load searches the run path of the module that calls dlopen, so every program and shared
#   library that may load libteskicnv.so finds it in the build tree. Installed, the library that
#   loads it finds it beside itself ($ORIGIN, cmake/install.cmake).
# - In an instrumented build (sanitizers or fuzzing) programs get DT_RPATH instead of
#   DT_RUNPATH: the sanitizers' dlopen interceptor makes their runtime the caller, whose run path
#   is empty, and the loader then still searches the program's DT_RPATH.
# - NO_UNDEFINED (shared libraries): link with --no-undefined, except in an instrumented clang
#   build, where the sanitizer runtimes are linked into programs only and the shared objects
#   resolve them when loaded.
# - In an instrumented clang build every program is linked as C++: a C program that loads the
#   C++ libraries needs the C++ part of the sanitizer runtime.
# The names refer to targets by name only, so the order in which folders are read does not
# matter.

# An instrumented clang build (sanitizers or fuzzing with clang).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (TESKCLI_SANITIZE OR TESKCLI_FUZZ))
    set(TESKCLI_CLANG_INSTRUMENTED ON)
else()
    set(TESKCLI_CLANG_INSTRUMENTED OFF)
endif()

function(teskcli_target target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "NO_UNDEFINED" "" "")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "teskcli_target: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT (type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY"))
        message(FATAL_ERROR "teskcli_target: ${target} is neither a program nor a shared library")
    endif()
    set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH "$<TARGET_FILE_DIR:teskicnv>")
    if(NOT target STREQUAL "teskicnv")
        add_dependencies(${target} teskicnv)
    endif()
    if(type STREQUAL "EXECUTABLE" AND (TESKCLI_SANITIZE OR TESKCLI_FUZZ))
        target_link_options(${target} PRIVATE -Wl,--disable-new-dtags)
    endif()
    if(type STREQUAL "EXECUTABLE" AND TESKCLI_CLANG_INSTRUMENTED)
        set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
    endif()
    if(arg_NO_UNDEFINED AND NOT TESKCLI_CLANG_INSTRUMENTED)
        target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
endfunction()
