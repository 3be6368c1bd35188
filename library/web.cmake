# Web look-ups of album art and lyrics, run when an audio item is added (CLibraryWebLookups).
# Included by library/CMakeLists.txt after the library target is defined.
zorvan_library_sources(library SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/WebLookup.cpp)
target_link_libraries(library PUBLIC platform_net mediaserver_xml platform_mediakits)

zorvan_test(library_web_tests LABEL library ASAN MEDIA_KITS_FACADE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WebLookupTest.cpp
    DEPS library platform_imaging_fixtures test_support)
