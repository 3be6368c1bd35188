# Build speed: a compiler cache and a fast linker when the machine has them. Both are optional,
# so a tree configured on a machine without them builds as before.
#   ZORVAN_CCACHE  compile through ccache (default ON when it is installed); ./test.sh keeps its
#                  cache outside the tree (see there).
#   ZORVAN_LINKER  mold, lld, or "default" for the compiler's own (default: the first installed).

option(ZORVAN_CCACHE "Compile through ccache when it is installed" ON)
if(ZORVAN_CCACHE)
    find_program(ZORVAN_CCACHE_PROGRAM ccache)
    find_program(ZORVAN_ENV_PROGRAM env)
    # The tests compile with a precompiled header, which ccache caches only when it is told to
    # take the header's defines and time macros on trust, and not to refuse headers written
    # moments before (the generated ones). The build says so itself, whatever the caller's
    # environment or ccache.conf holds.
    set(zorvan_ccache ${ZORVAN_CCACHE_PROGRAM})
    if(ZORVAN_ENV_PROGRAM)
        set(zorvan_ccache ${ZORVAN_ENV_PROGRAM}
            CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
            ${ZORVAN_CCACHE_PROGRAM})
    endif()
    foreach(lang C CXX)
        # A launcher given on the command line or in the environment stays.
        if(ZORVAN_CCACHE_PROGRAM AND NOT CMAKE_${lang}_COMPILER_LAUNCHER)
            set(CMAKE_${lang}_COMPILER_LAUNCHER ${zorvan_ccache})
        endif()
    endforeach()
endif()

set(ZORVAN_LINKER "" CACHE STRING "Linker: mold, lld or default (empty: the first installed)")
include(CheckLinkerFlag)
set(zorvan_linkers ${ZORVAN_LINKER})
if(NOT zorvan_linkers)
    set(zorvan_linkers mold lld)
endif()
foreach(linker IN LISTS zorvan_linkers)
    if(linker STREQUAL "default")
        break()
    endif()
    # Cached per linker, so a second configure does not probe again.
    check_linker_flag(CXX -fuse-ld=${linker} ZORVAN_HAVE_LINKER_${linker})
    if(ZORVAN_HAVE_LINKER_${linker})
        add_link_options(-fuse-ld=${linker})
        message(STATUS "Linking with ${linker}")
        break()
    endif()
endforeach()
