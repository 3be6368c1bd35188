# Content types, image variants and the DLNA protocolInfo of the HTTP media server, a target of
# their own that the server and the DIDL-Lite writer link. Included by mediaserver/http/CMakeLists.txt.
zorvan_library(mediaserver_content
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ContentTypes.cpp ${CMAKE_CURRENT_LIST_DIR}/ImageVariants.cpp
            ${CMAKE_CURRENT_LIST_DIR}/VariantCache.cpp
            ${CMAKE_CURRENT_LIST_DIR}/DlnaProtocolInfo.cpp
    DEPS library platform_mediakits platform_win foundation_log)

zorvan_test(mediaserver_content_tests LABEL mediaserver SANITIZE MEDIA_KITS_FACADE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ContentTypesTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/ImageVariantsTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/DlnaProtocolInfoTest.cpp
    DEPS mediaserver_content platform_imaging_fixtures test_support)
