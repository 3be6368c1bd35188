# Helpers shared by every folder's CMakeLists.txt.
#
#   zorvan_library(NAME SOURCES ... [DEPS ...] [PKG ...])
#       one static library per folder; DEPS are linked publicly.
#   zorvan_test(NAME LABEL <subsystem> SOURCES ... [DEPS ...] [SANITIZE] [SERIAL] [TIMEOUT s])
#       a GoogleTest executable whose cases CTest discovers, labelled by subsystem. SANITIZE
#       adds it to the `sanitizer_suite` target and labels it "<subsystem>-sanitize", which the
#       asan and tsan presets build and run instead of the whole tree.
#   zorvan_fuzzer(NAME LABEL <subsystem> SOURCES ... [DEPS ...] [CORPUS dir])
#       a libFuzzer target (clang, ZORVAN_FUZZ=ON only) run for ZORVAN_FUZZ_SECONDS as a test.

set(ZORVAN_WARNINGS -Wall -Wextra -Werror)

define_property(GLOBAL PROPERTY ZORVAN_SANITIZE_TARGETS
    BRIEF_DOCS "test executables of the sanitizer suite" FULL_DOCS "see zorvan_test")

function(zorvan_warnings target)
    target_compile_options(${target} PRIVATE ${ZORVAN_WARNINGS})
endfunction()

function(zorvan_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    zorvan_warnings(${name})
endfunction()

function(zorvan_test name)
    cmake_parse_arguments(ARG "SANITIZE;SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
    zorvan_warnings(${name})
    # CMake 3.25's test discovery splits every list inside PROPERTIES, so each test gets one
    # label and one environment entry. A sanitizer-suite test is labelled "<subsystem>-sanitize":
    # ctest -L takes a regular expression, so both -L <subsystem> and -L sanitize select it.
    set(label ${ARG_LABEL})
    if(ARG_SANITIZE)
        set(label ${ARG_LABEL}-sanitize)
        set_property(GLOBAL APPEND PROPERTY ZORVAN_SANITIZE_TARGETS ${name})
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    # SERIAL: tests that drive real peers in network namespaces run alone, so a loaded
    # machine cannot starve their discovery windows.
    set(serial)
    if(ARG_SERIAL)
        set(serial RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
        PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT ZORVAN_SOURCE_DIR=${CMAKE_SOURCE_DIR} ${serial}
        DISCOVERY_TIMEOUT 60)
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
    set_property(GLOBAL APPEND PROPERTY ZORVAN_SANITIZE_TARGETS ${name})
    set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
    file(MAKE_DIRECTORY ${corpus})
    set(seeds)
    if(ARG_CORPUS)
        set(seeds ${ARG_CORPUS})
    endif()
    add_test(NAME fuzz.${name}
        COMMAND ${name} -max_total_time=${ZORVAN_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10
                ${corpus} ${seeds})
    set_tests_properties(fuzz.${name} PROPERTIES
        LABELS ${ARG_LABEL}-sanitize-fuzz TIMEOUT 600)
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
    get_property(targets GLOBAL PROPERTY ZORVAN_SANITIZE_TARGETS)
    add_custom_target(sanitizer_suite)
    if(targets)
        add_dependencies(sanitizer_suite ${targets})
    endif()
endfunction()

# Puts a version table into `target` (a section ".zorvan_version" that
# platform/win/VersionResource.h reads), since ELF files have no version resource.
function(zorvan_version_resource target)
    cmake_parse_arguments(ARG "" "PRODUCT_NAME;DESCRIPTION;TRANSLATION" "" ${ARGN})
    if(NOT ARG_TRANSLATION)
        set(ARG_TRANSLATION "0409 04b0")
    endif()
    set(v "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
    set(text "CompanyName=Brennix\\nProductName=${ARG_PRODUCT_NAME}\\nFileDescription=${ARG_DESCRIPTION}\\n")
    string(APPEND text "FileVersion=${v}\\nProductVersion=${v}\\nOriginalFilename=${target}\\n")
    string(APPEND text "LegalCopyright=Copyright (C) Brennix\\nTranslation=${ARG_TRANSLATION}\\n")
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
    file(CONFIGURE OUTPUT ${out} CONTENT
"// Generated by zorvan_version_resource(); the version table of ${target}.
extern \"C\" __attribute__((section(\".zorvan_version\"), used))
const char zorvan_version_resource[] = \"${text}\";
" @ONLY)
    target_sources(${target} PRIVATE ${out})
endfunction()
