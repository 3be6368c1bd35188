// The media server's device end to end, with real peers: the device is registered with the
// host inside a network namespace of the test's own (with a stand-in for the device-control
// object and the library behind it), and a GSSDP browser and a GUPnP control point check it.
#include "mediaserver/upnp/ConnectionManagerService.h"
#include "mediaserver/upnp/DeviceRegistration.h"
#include "mediaserver/upnp/MediaReceiverRegistrarService.h"
#include "mediaserver/upnp/tests/TestDeviceControl.h"

#include "library/ServiceSettings.h"
#include "platform/upnp/tests/NetTestSupport.h"
#include "platform/win/Profile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::upnp;
using mediaserver::test::LastJsonLine;
using mediaserver::test::TestDeviceControl;
using platform::com::ComPtr;
using platform::com::S_OK;

constexpr const char* kPython = "/usr/bin/python3";
// The ampersand and angle brackets are XML markup characters, so the name reaches the peer
// unchanged only if it is escaped on its way into the device description.
constexpr const char* kName = "A & B <test>";

// Stands in for the ContentDirectory service over an empty library.
class EmptyContentDirectory final : public CUPnPServiceObject {
public:
    EmptyContentDirectory() : CUPnPServiceObject("EmptyContentDirectory") {}

protected:
    // Every action succeeds, but only GetSystemUpdateID fills an output argument; any other action
    // leaves `out` as it came.
    LONG OnAction(std::string_view action, const UPnPArguments&, UPnPArguments& out, IUPnPRemoteEndpointInfo*) override
    {
        if (action == "GetSystemUpdateID")
            SetArgument(out, "Id", "0");
        return UPNP_ERROR_NONE;
    }
    LONG OnVariable(std::string_view variable, std::string* value) override
    {
        if (variable == "SystemUpdateID")
            *value = "0";
        return UPNP_ERROR_NONE;
    }
};

// Each test calls Register itself instead of leaving it to SetUp, so it can still change the
// settings file before the device is published. The namespace, settings and control object are
// ready by then.
class MediaServerInNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = platform::upnp::test::EnterTestNamespace();
        if (!why.empty())
            GTEST_SKIP() << why;
        // `require_version` raises an error when a binding is missing, which makes the probe exit
        // with a nonzero code. The test is then skipped rather than failed.
        const auto probe = zorvan::test::Run(
            {kPython, "-c", "import gi; gi.require_version('GUPnP', '1.6'); gi.require_version('GSSDP', '1.6')"}, 60);
        if (probe.exitCode != 0)
            GTEST_SKIP() << "GUPnP for python is missing: " << probe.err;
        fs::create_directories(library::SettingsFolder());
        platform::win::WritePrivateProfileString("DB", "Name", kName, library::SettingsFile());
        // Host settings are process-wide, so whatever an earlier test set is dropped here. The
        // discovery test relies on this, since it expects the host on port 2869.
        ResetHostSettings();
        m_control = new TestDeviceControl([] { return ComPtr<CUPnPServiceObject>(new EmptyContentDirectory); });
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown after a skipped SetUp too. The identifier is empty then, and
        // also once RunControlPointThenUnregister has cleared it, so nothing is unregistered
        // twice.
        if (!m_id.empty())
            mediaserver::UnregisterFromDeviceHost(m_id);
        mediaserver::DeleteDescriptionFiles(m_folder.path());
    }

    // Writes the description files first, because the host is given the path that this yields. On
    // success `m_id` holds the identifier needed to unregister.
    void Register()
    {
        std::string path;
        mediaserver::WriteDescriptionFiles(&path, m_folder.path());
        ASSERT_EQ(S_OK, mediaserver::RegisterWithDeviceHost(path, static_cast<IUPnPDeviceControl*>(m_control.Get()),
                                                            "Zorvan Server - test", m_folder.path(),
                                                            mediaserver::kDeviceLifeTimeSeconds, &m_id));
    }

    static fs::path Peer(const char* script)
    {
        return zorvan::test::SourceDir() / "mediaserver/upnp/tests/peers" / script;
    }

    // Runs the control point; once it is ready (marker written) unregisters the device, so
    // that the control point can tell whether it saw the device go.
    nlohmann::json RunControlPointThenUnregister()
    {
        // The folder is new for each test, so a marker found here cannot be left over from an
        // earlier run.
        const fs::path marker = m_folder / "control-point-ready";
        zorvan::test::CommandResult result;
        // Only this flag is read while the peer thread runs, hence the atomic. `result` is set
        // before it and read only after the join.
        std::atomic<bool> ended{false};
        std::thread peer([&] {
            result = zorvan::test::Run({kPython, Peer("control_point.py").string(), marker.string(), "40"}, 90);
            ended = true;
        });
        // Waits at most 400 times 100 ms, about 40 seconds, and stops early if the script ends
        // without writing its marker.
        for (int i = 0; i < 400 && !ended && !fs::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool ready = fs::exists(marker);
        // Unregisters even if the peer never got ready. The check must not leave the function,
        // since destroying a thread that was not joined terminates the process.
        EXPECT_EQ(S_OK, mediaserver::UnregisterFromDeviceHost(m_id));
        m_id.clear();
        peer.join();
        EXPECT_TRUE(ready) << "the control point never got ready; it saw: " << result.out << result.err;
        EXPECT_EQ(0, result.exitCode) << result.err;
        return LastJsonLine(result.out);
    }

    // Declared first, so it is built before SetUp writes any settings and destroyed after the
    // other members.
    zorvan::test::TempRoot m_root;
    zorvan::test::TempDir m_folder;
    ComPtr<TestDeviceControl> m_control;
    std::string m_id;
};

TEST_F(MediaServerInNamespace, SsdpBrowserSeesTheRootDeviceAndItsServices)
{
    Register();
    const auto result = zorvan::test::Run({kPython, Peer("ssdp_discover.py").string(), "ssdp:all", "4"}, 60);
    ASSERT_EQ(0, result.exitCode) << result.err;
    const nlohmann::json seen = LastJsonLine(result.out);
    ASSERT_TRUE(seen.is_object()) << result.out;
    const std::string udn = m_control->m_udn;
    // The five names are the root device, the bare device name, the device type and the two
    // services.
    for (const std::string& usn : {udn + "::upnp:rootdevice", udn, udn + "::urn:schemas-upnp-org:device:MediaServer:1",
                                  udn + "::urn:schemas-upnp-org:service:ConnectionManager:1",
                                  udn + "::urn:schemas-upnp-org:service:ContentDirectory:1"}) {
        // Checked before indexing, because `operator[]` on a const JSON object must not be given a
        // missing key.
        ASSERT_TRUE(seen["available"].contains(usn)) << usn << "\n" << seen.dump(1);
        const std::string location = seen["available"][usn][0];
        EXPECT_TRUE(location.starts_with("http://127.0.0.1:2869/upnphost/")) << location;
    }
    // The plain device has no registrar service.
    for (const auto& [usn, locations] : seen["available"].items())
        EXPECT_EQ(std::string::npos, usn.find("X_MS_MediaReceiverRegistrar")) << usn;
}

TEST_F(MediaServerInNamespace, ControlPointUsesTheDeviceAndSeesItGo)
{
    Register();
    const nlohmann::json seen = RunControlPointThenUnregister();
    // `value()` throws on anything but an object, so this check comes first. With an object, a
    // missing "found" simply counts as false.
    ASSERT_TRUE(seen.is_object());
    ASSERT_TRUE(seen.value("found", false)) << seen.dump(1);
    EXPECT_EQ(m_control->m_udn, seen["udn"]);
    EXPECT_EQ(kName, seen["friendlyName"]);
    EXPECT_EQ("Brennix Pty. Ltd.", seen["manufacturer"]);
    // Compared as an ordered list, so the order counts as well as the content.
    EXPECT_EQ((std::vector<std::string>{"urn:schemas-upnp-org:service:ConnectionManager:1",
                                        "urn:schemas-upnp-org:service:ContentDirectory:1"}),
              seen["serviceTypes"].get<std::vector<std::string>>());

    ASSERT_TRUE(seen.contains("icons")) << seen.dump(1);
    ASSERT_EQ(4u, seen["icons"].size());
    for (const auto& icon : seen["icons"]) {
        // The type announced in the description must match the one sent with the icon itself.
        EXPECT_EQ(icon["mimetype"], icon["contentType"]) << icon.dump();
        ASSERT_TRUE(icon["facts"].is_array()) << icon.dump();
        EXPECT_EQ(icon["mimetype"] == "image/png" ? "png" : "jpeg", icon["facts"][0]);
        // `facts` starts with the image format, so its indices run one ahead: announced 0 and 1
        // are compared with facts 1 and 2.
        EXPECT_EQ(icon["announced"][0], icon["facts"][1]) << icon.dump();
        EXPECT_EQ(icon["announced"][1], icon["facts"][2]) << icon.dump();
        EXPECT_EQ(24, icon["facts"][3]) << icon.dump();
    }

    EXPECT_EQ(BuildSourceProtocolInfo(), seen["GetProtocolInfo"]["Source"]) << seen.dump(1);
    EXPECT_EQ("", seen["GetProtocolInfo"]["Sink"]);
    EXPECT_EQ("0", seen["GetCurrentConnectionIDs"]["ConnectionIDs"]);
    const nlohmann::json info = seen["GetCurrentConnectionInfo"];
    EXPECT_EQ(-1, info["RcsID"]);
    EXPECT_EQ(-1, info["AVTransportID"]);
    EXPECT_EQ("http-get:*:*:*", info["ProtocolInfo"]);
    EXPECT_EQ("", info["PeerConnectionManager"]);
    EXPECT_EQ(-1, info["PeerConnectionID"]);
    EXPECT_EQ("Output", info["Direction"]);
    EXPECT_EQ("Unknown", info["Status"]);

    // The evented variable must carry the same list as the GetProtocolInfo answer above.
    EXPECT_EQ(BuildSourceProtocolInfo(), seen["events"]["SourceProtocolInfo"]) << seen.dump(1);
    EXPECT_TRUE(seen.value("removed", false)) << "no byebye seen";
}

TEST_F(MediaServerInNamespace, XboxSupportPublishesTheXboxDescription)
{
    // Must come before Register, which publishes the description that this setting changes.
    platform::win::WritePrivateProfileString("Sharehost", "SupportXbox", "1", library::SettingsFile());
    Register();
    const nlohmann::json seen = RunControlPointThenUnregister();
    ASSERT_TRUE(seen.is_object());
    ASSERT_TRUE(seen.value("found", false)) << seen.dump(1);
    EXPECT_EQ(std::string(kName) + " : 1 : Windows Media Connect", seen["friendlyName"]);
    EXPECT_EQ("Microsoft", seen["manufacturer"]);
    EXPECT_EQ("Windows Media Connect", seen["modelName"]);
    // The registrar service appears only with this setting; the discovery test checks that the
    // plain device does not announce it.
    EXPECT_EQ((std::vector<std::string>{"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1",
                                        "urn:schemas-upnp-org:service:ConnectionManager:1",
                                        "urn:schemas-upnp-org:service:ContentDirectory:1"}),
              seen["serviceTypes"].get<std::vector<std::string>>());
    EXPECT_EQ(4u, seen["icons"].size());
    EXPECT_TRUE(seen.value("removed", false));
}

} // namespace
