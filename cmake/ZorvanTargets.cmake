# Helpers shared by every folder's CMakeLists.txt.
#
#   zorvan_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [NO_UNITY ...])
#       one static library per folder; DEPS are linked publicly. Its sources are compiled in
#       batches (see ZORVAN_UNITY); NO_UNITY lists those compiled on their own.
#   zorvan_library_sources(NAME SOURCES ... [NO_UNITY ...])
#       sources that an included .cmake file adds to a library defined before, batched alike.
#   zorvan_test(NAME LABEL <subsystem> SOURCES ... [DEPS ...] [TSAN] [ASAN] [SANITIZE] [SERIAL] [TIMEOUT s]
#               [TSAN_FILTER gtest-filter] [NO_UNITY ...])
#       a GoogleTest executable whose cases CTest discovers, labelled by subsystem. Its sources are
#       compiled in batches like a library's; NO_UNITY lists those compiled on their own. The sanitizer
#       presets build and run only what needs them: TSAN puts it in the thread sanitizer's suite
#       (threaded layers), ASAN in the address and undefined-behaviour sanitizer's suite (parsers
#       and layers that take outside input), SANITIZE in both. Such a test is labelled
#       "<subsystem>-sanitize-tsan", "-sanitize-asan" or "-sanitize-tsan-asan", so -L <subsystem>,
#       -L sanitize, -L tsan and -L asan all select it, and in a sanitizer tree it is named
#       "<case>@tsan" or "<case>@asan". Everything else runs in the default preset only.
#       TSAN_FILTER: in a thread sanitizer build only the cases that the filter selects are
#       registered (the ones that exercise threads); the other presets run every case.
#   zorvan_test_helpers(NAME SOURCES ... [DEPS ...] [NO_UNITY ...])
#       a static library of helper code that several test executables share (fixtures, capture
#       sinks, sandboxes), built once per build tree with the tests' own options.
#   zorvan_program_test(NAME LABEL <subsystem> [TIMEOUT s] [SERIAL] COMMAND ...)
#       a test that runs a script over a program of the default build; the default tree only.
#   zorvan_fuzzer(NAME LABEL <subsystem> SOURCES ... [DEPS ...] [CORPUS dir])
#       a libFuzzer target (clang, ZORVAN_FUZZ=ON only) run as a test; all fuzz targets together
#       share ZORVAN_FUZZ_TOTAL_SECONDS.

set(ZORVAN_WARNINGS -Wall -Wextra -Werror)

# A build tree whose code is built for the thread sanitizer (the tsan preset).
set(ZORVAN_THREAD_SANITIZER OFF)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=([a-z,]*,)?thread")
    set(ZORVAN_THREAD_SANITIZER ON)
endif()
# ... and for the address sanitizer (the asan preset).
set(ZORVAN_ADDRESS_SANITIZER OFF)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=([a-z,]*,)?address")
    set(ZORVAN_ADDRESS_SANITIZER ON)
endif()

# Either of them: a tree that registers only its sanitizer's suite's tests. A test of a script or
# of a default-tree program (zorvan_program_test, or a folder's own add_test) is made only where
# ZORVAN_SANITIZER_TREE is off: the sanitizer trees build neither the programs such tests run nor
# anything they could check.
set(ZORVAN_SANITIZER_TREE OFF)
if(ZORVAN_THREAD_SANITIZER OR ZORVAN_ADDRESS_SANITIZER)
    set(ZORVAN_SANITIZER_TREE ON)
endif()

define_property(GLOBAL PROPERTY ZORVAN_TSAN_TARGETS
    BRIEF_DOCS "test executables of the thread sanitizer's suite" FULL_DOCS "see zorvan_test")
define_property(GLOBAL PROPERTY ZORVAN_ASAN_TARGETS
    BRIEF_DOCS "test executables and fuzz targets of the address sanitizer's suite" FULL_DOCS "see zorvan_test")
define_property(GLOBAL PROPERTY ZORVAN_FUZZ_TARGETS
    BRIEF_DOCS "fuzz targets with their corpus folders" FULL_DOCS "see zorvan_fuzzer")

function(zorvan_warnings target)
    target_compile_options(${target} PRIVATE ${ZORVAN_WARNINGS})
endfunction()

# A library's or test executable's own sources are compiled a few at a time, each batch as one
# translation unit: the Qt, FFmpeg and DirectShow interface headers that nearly every file
# includes are then parsed once per batch instead of once per file, which is most of a build's
# compile time. The batch
# files include the sources by their path under the source tree (which is on the include path),
# so ccache still finds a batch compiled in another checkout. A source whose file-local names
# clash with another's in the same target (a helper, a fixture, a constant in an anonymous
# namespace, a `main` of its own) is listed under NO_UNITY and compiled on its own.
# -DZORVAN_UNITY=OFF compiles every file on its own (quicker after editing one file).
option(ZORVAN_UNITY "Compile each library's sources in batches (one translation unit each)" ON)
set(ZORVAN_UNITY_BATCH 8 CACHE STRING "Sources per batch of a library's unity build")

function(zorvan_unity_sources out name)
    cmake_parse_arguments(ARG "" "" "SOURCES;NO_UNITY" ${ARGN})
    set(batched)
    set(alone)
    foreach(src IN LISTS ARG_SOURCES)
        get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
        if(src MATCHES "\\.cpp$" AND NOT rel MATCHES "^\\.\\./" AND NOT src IN_LIST ARG_NO_UNITY
           AND EXISTS ${abs})
            list(APPEND batched ${rel})
        else()
            list(APPEND alone ${src})
        endif()
    endforeach()
    list(LENGTH batched count)
    if(NOT ZORVAN_UNITY OR count LESS 3)
        set(${out} ${ARG_SOURCES} PARENT_SCOPE)
        return()
    endif()
    set(result ${alone})
    set(index 0)
    set(text "")
    set(in_batch 0)
    foreach(rel IN LISTS batched)
        string(APPEND text "#include \"${rel}\"\n")
        math(EXPR in_batch "${in_batch} + 1")
        if(in_batch EQUAL ZORVAN_UNITY_BATCH)
            set(batch ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity_${index}.cpp)
            file(CONFIGURE OUTPUT ${batch} CONTENT "// Generated: a batch of ${name}'s sources.\n${text}")
            list(APPEND result ${batch})
            math(EXPR index "${index} + 1")
            set(text "")
            set(in_batch 0)
        endif()
    endforeach()
    if(in_batch GREATER 0)
        set(batch ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity_${index}.cpp)
        file(CONFIGURE OUTPUT ${batch} CONTENT "// Generated: a batch of ${name}'s sources.\n${text}")
        list(APPEND result ${batch})
    endif()
    set(${out} ${result} PARENT_SCOPE)
endfunction()

# Sources that a folder's further .cmake files add to a library defined before them, batched
# like the library's own (in batches named after the target and the adding file, so they do not
# overwrite the library's).
function(zorvan_library_sources name)
    cmake_parse_arguments(ARG "" "" "SOURCES;NO_UNITY" ${ARGN})
    get_filename_component(part ${CMAKE_CURRENT_LIST_FILE} NAME_WE)
    zorvan_unity_sources(sources ${name}_${part} SOURCES ${ARG_SOURCES} NO_UNITY ${ARG_NO_UNITY})
    target_sources(${name} PRIVATE ${sources})
endfunction()

function(zorvan_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;NO_UNITY" ${ARGN})
    zorvan_unity_sources(sources ${name} SOURCES ${ARG_SOURCES} NO_UNITY ${ARG_NO_UNITY})
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    zorvan_warnings(${name})
endfunction()

# The options of a test's own code, shared by the test executables and the target that
# precompiles GoogleTest's headers for them. A test's own code is built unoptimised in every
# preset: optimising the expanded assertion macros costs about two thirds of a test file's
# compile time and saves the tests nothing that matters, while the code under test keeps its
# preset's optimisation. Position-independent code everywhere, because a precompiled header is
# refused by a compile whose code model differs and the Qt targets ask for -fPIC (a plain
# executable would get -fPIE).
#
# A precompiled header is also refused where a macro that its headers test is defined
# differently: SDL's flags define _REENTRANT (which glibc, with _GNU_SOURCE, ignores), so every
# test and the header's own target define it. GoogleTest's package target adds
# -DGTEST_HAS_PTHREAD=1 to whatever links it, which gtest.h tests: every target of these options
# links it, the test helper libraries included (they are given the precompiled header whether or
# not their own code uses GoogleTest). Should a new dependency bring another such macro, the
# compiler says so in a warning and compiles those files without the header.
function(zorvan_test_options target)
    zorvan_warnings(${target})
    target_compile_options(${target} PRIVATE -O0 -fPIC -Wno-error=invalid-pch)
    target_compile_definitions(${target} PRIVATE _REENTRANT)
    target_link_libraries(${target} PRIVATE GTest::gtest)
    # A test's fixture lives in an anonymous namespace; in a batch its file is an included one,
    # for which GCC warns that the test class deriving from that fixture has internal linkage,
    # which is just what a file-local fixture means.
    if(ZORVAN_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    if(ZORVAN_TEST_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # Without the time stamps of the headers inside it, a precompiled header that ccache
        # hands back for another checkout is still accepted.
        target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
endfunction()

# GoogleTest's header costs about as much to compile as a small test file's own code: it is
# precompiled once per build tree (zorvan_test_pch) and every test executable reuses it. Only
# gtest.h: no test includes GoogleMock's header, and a bigger precompiled header costs every
# file more to load. Not with clang (the sanitizer preset): it is given the header's path through
# -Xclang, which ccache cannot make relative, so a second checkout would recompile every test.
set(zorvan_pch_default ON)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(zorvan_pch_default OFF)
endif()
option(ZORVAN_TEST_PCH "Precompile the GoogleTest header once for all test executables" ${zorvan_pch_default})
function(zorvan_test_pch)
    if(NOT ZORVAN_TEST_PCH)
        return()
    endif()
    set(source ${CMAKE_BINARY_DIR}/zorvan_test_pch.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled GoogleTest headers are made with this target.\n")
    add_library(zorvan_test_pch OBJECT ${source})
    target_link_libraries(zorvan_test_pch PRIVATE GTest::gtest)
    zorvan_test_options(zorvan_test_pch)
    target_precompile_headers(zorvan_test_pch PRIVATE <gtest/gtest.h>)
endfunction()

# MEDIA_KITS_FACADE: the test links the media kits' facade (platform/mediakits), as the service
# does, instead of TagLib, FFmpeg and GraphicsMagick. Every case runs in a process of its own,
# and mapping those libraries with all they need is most of what starting one costs; a case
# that reads tags or pictures loads the kit it needs then. Not under the address sanitizer: its
# leak check at exit crashed once (its tracer, on a signal 11) in a process that had loaded the
# image kit.
function(zorvan_test name)
    cmake_parse_arguments(ARG "SANITIZE;TSAN;ASAN;SERIAL;MEDIA_KITS_FACADE;ONE_PROCESS" "LABEL;TIMEOUT;TSAN_FILTER" "SOURCES;DEPS;NO_UNITY" ${ARGN})
    zorvan_unity_sources(sources ${name} SOURCES ${ARG_SOURCES} NO_UNITY ${ARG_NO_UNITY})
    add_executable(${name} ${sources})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
    if(ARG_MEDIA_KITS_FACADE AND NOT ZORVAN_ADDRESS_SANITIZER)
        set_target_properties(${name} PROPERTIES ZORVAN_MEDIA_KITS_FACADE ON)
        add_dependencies(${name} ZorvanTagKit ZorvanImageKit)
    endif()
    zorvan_test_options(${name})
    if(TARGET zorvan_test_pch)
        target_precompile_headers(${name} REUSE_FROM zorvan_test_pch)
    endif()
    # CMake 3.25's test discovery splits every list inside PROPERTIES, so each test gets one
    # label and one environment entry: the sanitizer suites are named inside that one label
    # (ctest -L takes a regular expression).
    set(label ${ARG_LABEL})
    if(ARG_SANITIZE)
        set(ARG_TSAN ON)
        set(ARG_ASAN ON)
    endif()
    if(ARG_TSAN OR ARG_ASAN)
        string(APPEND label -sanitize)
    endif()
    if(ARG_TSAN)
        string(APPEND label -tsan)
        set_property(GLOBAL APPEND PROPERTY ZORVAN_TSAN_TARGETS ${name})
    endif()
    if(ARG_ASAN)
        string(APPEND label -asan)
        set_property(GLOBAL APPEND PROPERTY ZORVAN_ASAN_TARGETS ${name})
    endif()
    # A sanitizer build tree registers only its own suite's tests (it builds no other test
    # executable), named with the preset after them ("Case.Name@tsan"): test.sh runs the
    # sanitizer trees' tests in one ctest run, where each test's name says which tree it is from.
    set(suffix)
    if(ZORVAN_THREAD_SANITIZER)
        if(NOT ARG_TSAN)
            return()
        endif()
        set(suffix @tsan)
    elseif(ZORVAN_ADDRESS_SANITIZER)
        if(NOT ARG_ASAN)
            return()
        endif()
        set(suffix @asan)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    # SERIAL: a test that runs alone. Tests in network namespaces need not: each process makes
    # a namespace of its own (its ports are its own), each X server test a display of its own
    # and every test its own temporary folders and ZORVAN_ROOT. Only a test that holds a
    # measured time to a limit, or whose peer is known to fail on a busy processor, asks for
    # the processors to itself.
    set(serial)
    if(ARG_SERIAL)
        set(serial RUN_SERIAL TRUE)
    endif()
    # A case that only prepares what a threaded one runs costs as much under the thread
    # sanitizer (about ten times its plain time) and checks nothing about threads.
    set(filter)
    if(ARG_TSAN_FILTER AND ZORVAN_THREAD_SANITIZER)
        set(filter TEST_FILTER ${ARG_TSAN_FILTER})
    endif()
    # ONE_PROCESS: every case in one process, as one test named after the executable. For an
    # executable of many short cases, where starting a process per case (mapping its libraries,
    # and under the address sanitizer its runtime too) costs more than the cases themselves. The
    # output still names each failed case; a crash ends the cases after it. Not under the thread
    # sanitizer: its cost grows with what a process has run (platform_win_tests' 42 cases took
    # 41-61 s in one process, 13 s one by one).
    if(ARG_ONE_PROCESS AND NOT ZORVAN_THREAD_SANITIZER)
        add_test(NAME ${name}${suffix} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
        set_tests_properties(${name}${suffix} PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT}
                             ENVIRONMENT ZORVAN_SOURCE_DIR=${CMAKE_SOURCE_DIR} ${serial})
        return()
    endif()
    if(suffix)
        list(APPEND filter TEST_SUFFIX ${suffix})
    endif()
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
        ${filter}
        PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT ZORVAN_SOURCE_DIR=${CMAKE_SOURCE_DIR} ${serial}
        DISCOVERY_TIMEOUT 60)
endfunction()

# A test that runs a script over a program of the default build, not a test executable of a
# sanitizer's suite: made in the default tree only (see ZORVAN_SANITIZER_TREE).
#   zorvan_program_test(NAME LABEL <subsystem> [TIMEOUT s] [SERIAL] COMMAND ...)
function(zorvan_program_test name)
    cmake_parse_arguments(ARG "SERIAL" "LABEL;TIMEOUT" "COMMAND" ${ARGN})
    if(ZORVAN_SANITIZER_TREE)
        return()
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_test(NAME ${name} COMMAND ${ARG_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
    if(ARG_SERIAL)
        set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
endfunction()

function(zorvan_test_helpers name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;NO_UNITY" ${ARGN})
    zorvan_unity_sources(sources ${name} SOURCES ${ARG_SOURCES} NO_UNITY ${ARG_NO_UNITY})
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    zorvan_test_options(${name})
    if(TARGET zorvan_test_pch)
        target_precompile_headers(${name} REUSE_FROM zorvan_test_pch)
    endif()
endfunction()

function(zorvan_fuzzer name)
    cmake_parse_arguments(ARG "" "LABEL;CORPUS" "SOURCES;DEPS" ${ARGN})
    if(NOT ZORVAN_FUZZ)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY ZORVAN_ASAN_TARGETS ${name})
    # The test is added once every target is known (zorvan_finish_suites), to share the budget.
    set_property(GLOBAL APPEND PROPERTY ZORVAN_FUZZ_TARGETS "${name}|${ARG_LABEL}|${ARG_CORPUS}")
endfunction()

# An executable of the suite (deliverable or tool).
function(zorvan_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    zorvan_warnings(${name})
endfunction()

function(zorvan_finish_suites)
    get_property(tsan GLOBAL PROPERTY ZORVAN_TSAN_TARGETS)
    get_property(asan GLOBAL PROPERTY ZORVAN_ASAN_TARGETS)
    add_custom_target(tsan_suite)
    add_custom_target(asan_suite)
    add_custom_target(sanitizer_suite)
    if(tsan)
        add_dependencies(tsan_suite ${tsan})
    endif()
    if(asan)
        add_dependencies(asan_suite ${asan})
    endif()
    add_dependencies(sanitizer_suite tsan_suite asan_suite)

    # What the sanitizers' runtimes read is set by the tree's own test list, so that a ctest run
    # over several trees (test.sh) gives it to their tests as ctest --preset does. It is set for
    # the whole ctest run: the other trees' programs have no such runtime and ignore it.
    set(environment)
    if(ZORVAN_THREAD_SANITIZER)
        set(environment "set(ENV{TSAN_OPTIONS} \"halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp\")\n")
    elseif(ZORVAN_ADDRESS_SANITIZER)
        string(CONCAT environment "set(ENV{ASAN_OPTIONS} \"detect_leaks=1:abort_on_error=0\")\n"
            "set(ENV{LSAN_OPTIONS} \"suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp\")\n"
            "set(ENV{UBSAN_OPTIONS} \"print_stacktrace=1\")\n")
    endif()
    if(environment)
        file(WRITE ${CMAKE_BINARY_DIR}/sanitizer-environment.cmake
             "# Generated: the sanitizer runtime's options for this tree's tests.\n${environment}")
        set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
                     ${CMAKE_BINARY_DIR}/sanitizer-environment.cmake)
    endif()

    # Every fuzz target runs for its share of the total, at least a few seconds, on the seeds
    # committed beside it and a corpus in the build tree that grows from run to run.
    get_property(fuzzers GLOBAL PROPERTY ZORVAN_FUZZ_TARGETS)
    list(LENGTH fuzzers count)
    if(count EQUAL 0)
        return()
    endif()
    math(EXPR seconds "${ZORVAN_FUZZ_TOTAL_SECONDS} / ${count}")
    if(seconds LESS 5)
        set(seconds 5)
    endif()
    foreach(entry IN LISTS fuzzers)
        string(REPLACE "|" ";" parts "${entry}")
        list(GET parts 0 name)
        list(GET parts 1 label)
        list(GET parts 2 seeds)
        set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
        file(MAKE_DIRECTORY ${corpus})
        add_test(NAME fuzz.${name}@asan
            COMMAND ${name} -max_total_time=${seconds} -rss_limit_mb=2048 -timeout=10 ${corpus} ${seeds})
        set_tests_properties(fuzz.${name}@asan PROPERTIES
            LABELS ${label}-sanitize-asan-fuzz TIMEOUT 600)
    endforeach()
endfunction()

# Puts a version table into `target` (a section ".zorvan_version" that
# platform/win/VersionResource.h reads), since ELF files have no version resource.
function(zorvan_version_resource target)
    cmake_parse_arguments(ARG "" "PRODUCT_NAME;DESCRIPTION;TRANSLATION;PRODUCT_VERSION" "" ${ARGN})
    if(NOT ARG_TRANSLATION)
        set(ARG_TRANSLATION "0409 04b0")
    endif()
    set(v "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
    # The product version text as written (it may be "2, 1, 0, 1"); the file version stays numeric.
    set(pv "${v}")
    if(ARG_PRODUCT_VERSION)
        set(pv "${ARG_PRODUCT_VERSION}")
    endif()
    set(text "CompanyName=Brennix\\nProductName=${ARG_PRODUCT_NAME}\\nFileDescription=${ARG_DESCRIPTION}\\n")
    string(APPEND text "FileVersion=${v}\\nProductVersion=${pv}\\nOriginalFilename=${target}\\n")
    string(APPEND text "LegalCopyright=Copyright (C) Brennix\\nTranslation=${ARG_TRANSLATION}\\n")
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
    file(CONFIGURE OUTPUT ${out} CONTENT
"// Generated by zorvan_version_resource(); the version table of ${target}.
extern \"C\" __attribute__((section(\".zorvan_version\"), used))
const char zorvan_version_resource[] = \"${text}\";
" @ONLY)
    target_sources(${target} PRIVATE ${out})
endfunction()
