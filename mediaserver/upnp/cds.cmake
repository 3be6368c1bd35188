# The ContentDirectory service object: Browse and Search answered with DIDL-Lite (and their
# Xbox 360 forms), container update IDs, and the hand-off of newly seen devices to the
# notifier. Part of the mediaserver_upnp target; included by mediaserver/upnp/CMakeLists.txt.
zorvan_library_sources(mediaserver_upnp SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/DidlLite.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DidlFragmentCache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NotifierHandOff.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ContentDirectoryService.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ContentDirectoryDidl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ContentDirectoryXBox360.cpp)
target_link_libraries(mediaserver_upnp PUBLIC mediaserver_http_server mediaserver_xml library foundation_sys
    foundation_log platform_mediakits)

find_package(LibXml2 REQUIRED)
zorvan_test(mediaserver_cds_tests LABEL mediaserver ASAN MEDIA_KITS_FACADE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/DidlLiteTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/ContentDirectoryTest.cpp
    DEPS mediaserver_upnp platform_imaging_fixtures test_support LibXml2::LibXml2)
# The notifier hand-off starts Quillnote from the program folder.
add_dependencies(mediaserver_cds_tests Quillnote)

# The service end to end in a network namespace of the test's own, browsed by a GUPnP control
# point with GUPnP-AV's DIDL-Lite parser (needs root and python3-gi; skipped otherwise).
zorvan_test(mediaserver_cds_namespace_tests LABEL mediaserver TIMEOUT 600 MEDIA_KITS_FACADE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ContentDirectoryNamespaceTest.cpp
    DEPS mediaserver_upnp platform_imaging_fixtures test_support nlohmann_json::nlohmann_json)
