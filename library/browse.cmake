# Browsing containers (children and members by container kind, with disk listings kept while
# their folder is unchanged) and the M3U and PLS playlist readers: part of the library target.
# Included by library/CMakeLists.txt after the library target (and items.cmake, whose file
# items and folder listings the browser uses) is defined.
zorvan_library_sources(library SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ContainerBrowser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FileStatMemo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlaylistFiles.cpp)

zorvan_test(library_browse_tests LABEL library ASAN MEDIA_KITS_FACADE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/PlaylistFilesTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/ContainerBrowserTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/FileStatMemoTest.cpp
    DEPS library platform_imaging_fixtures platform_tags_fixtures test_support)

zorvan_fuzzer(library_playlist_fuzzer LABEL library
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/PlaylistFuzz.cpp
    DEPS library)
