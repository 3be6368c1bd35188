# Media items from files, the disk listings and path items, thumbnails with their SHA-1 hashes,
# and the string converter: part of the library target, on the tag reader and the imaging kit.
# Included by library/CMakeLists.txt after the library target is defined.
zorvan_library_sources(library SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/StringConverter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HashSHA1.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DateValue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MediaItemFiles.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TagCache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TagReaderProcesses.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PictureWork.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Thumbnails.cpp)
target_link_libraries(library PUBLIC platform_mediakits)

zorvan_test(library_items_tests LABEL library ASAN MEDIA_KITS_FACADE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/HashTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/StringConverterTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/ItemsTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/ThumbnailTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/TagCacheTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/TagReaderProcessesTest.cpp
    DEPS library platform_imaging_fixtures platform_tags_fixtures test_support)
