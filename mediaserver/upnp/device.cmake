# The device-control object with folder watching and the local control socket: part of the
# mediaserver_upnp target. The socket's wire format and client (with the folder notification
# record) are a small library of their own, so that local programs such as tools/zorvanctl
# link only what they speak. Included by mediaserver/upnp/CMakeLists.txt after the target.
zorvan_library(mediaserver_localcontrol
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/FolderNotifyRecord.cpp ${CMAKE_CURRENT_LIST_DIR}/LocalControl.cpp
    DEPS platform_com platform_win)

zorvan_library_sources(mediaserver_upnp SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/FolderWatcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LocalControlServer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MediaServerDevice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MediaServerDeviceFolders.cpp
    NO_UNITY ${CMAKE_CURRENT_LIST_DIR}/MediaServerDeviceFolders.cpp)
target_link_libraries(mediaserver_upnp PUBLIC mediaserver_localcontrol mediaserver_http_server foundation_log)

zorvan_test(mediaserver_device_tests LABEL mediaserver SANITIZE MEDIA_KITS_FACADE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/FolderWatcherTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/LocalControlTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/MediaServerDeviceTest.cpp
    DEPS mediaserver_upnp test_support)
