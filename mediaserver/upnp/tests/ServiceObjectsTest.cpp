/*
 * Checks the ConnectionManager and MediaReceiverRegistrar service objects by two routes: direct
 * calls with typed output pointers, and calls by name through InvokeAction and QueryStateVariable,
 * the route a UPnP host uses. Many outputs start with a value that differs from the expected one,
 * so that a write, or the lack of one, shows. Actions and variables answer with UPnP error codes
 * (401 unknown action, 402 invalid arguments, 404 unknown variable), while Advise and Unadvise
 * answer with COM result codes. The tests share no state except the static count of live COM
 * objects, which the event sink test compares before and after.
 */
#include "mediaserver/upnp/ConnectionManagerService.h"
#include "mediaserver/upnp/MediaReceiverRegistrarService.h"

#include <gtest/gtest.h>

namespace {

using platform::com::ComPtr;
using namespace platform::upnp;

TEST(ConnectionManagerService, SourceProtocolInfoListsTheTwelveEntries)
{
    // Each entry ends with a comma, the last one too, so a list joined with commas only between
    // entries would fail here.
    const std::string expected =
        "http-get:*:audio/wav:*,http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01,"
        "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0,http-get:*:audio/l16:*,"
        "http-get:*:video/avi:*,http-get:*:video/mpeg:*,http-get:*:video/x-ms-wmv:*,http-get:*:image/bmp:*,"
        "http-get:*:image/gif:*,http-get:*:image/jpeg:*,http-get:*:image/png:*,http-get:*:image/tiff:*,";
    EXPECT_EQ(expected, BuildSourceProtocolInfo());
    ComPtr<CConnectionManagerService> service = new CConnectionManagerService;
    // The sink starts as "x" to prove that the call clears it instead of leaving it alone.
    std::string source, sink = "x";
    EXPECT_EQ(0, service->GetProtocolInfo(&source, &sink));
    EXPECT_EQ(expected, source);
    EXPECT_EQ("", sink);
}

TEST(ConnectionManagerService, AnswersTheFixedConnection)
{
    ComPtr<CConnectionManagerService> service = new CConnectionManagerService;
    std::string ids;
    EXPECT_EQ(0, service->GetCurrentConnectionIDs(&ids));
    EXPECT_EQ("0", ids);
    // The connection ID does not influence the answer: the one listed by GetCurrentConnectionIDs
    // and two others get the same values and no error.
    for (const platform::com::LONG id : {0, 7, -1}) {
        platform::com::LONG rcs = 5, avt = 5, peerId = 5;
        std::string protocol, peer = "x", direction, status;
        EXPECT_EQ(0, service->GetCurrentConnectionInfo(id, &rcs, &avt, &protocol, &peer, &peerId, &direction, &status));
        EXPECT_EQ(-1, rcs);
        EXPECT_EQ(-1, avt);
        EXPECT_EQ("http-get:*:*:*", protocol);
        EXPECT_EQ("", peer);
        EXPECT_EQ(-1, peerId);
        EXPECT_EQ("Output", direction);
        EXPECT_EQ("Unknown", status);
    }
    std::string s;
    platform::com::LONG l = 0;
    // One null output is enough for 402, whichever position it has, even when the other pointers
    // are valid.
    EXPECT_EQ(402, service->GetProtocolInfo(&s, nullptr));
    EXPECT_EQ(402, service->GetProtocolInfo(nullptr, &s));
    EXPECT_EQ(402, service->GetCurrentConnectionIDs(nullptr));
    EXPECT_EQ(402, service->GetCurrentConnectionInfo(0, &l, &l, &s, &s, &l, &s, nullptr));
}

TEST(ConnectionManagerService, AnswersTheHostByName)
{
    ComPtr<CConnectionManagerService> service = new CConnectionManagerService;
    ComPtr<IUPnPServiceDispatch> dispatch;
    ASSERT_EQ(0, dispatch.QueryFrom(static_cast<IUPnPServiceDispatch*>(service.Get())));

    // The caller supplies the output names with empty values, and InvokeAction fills the values in
    // place.
    UPnPArguments out = {{"RcsID", ""}, {"AVTransportID", ""}, {"ProtocolInfo", ""}, {"PeerConnectionManager", ""},
                         {"PeerConnectionID", ""}, {"Direction", ""}, {"Status", ""}};
    EXPECT_EQ(0, dispatch->InvokeAction("GetCurrentConnectionInfo", {{"ConnectionID", "3"}}, out, nullptr));
    const UPnPArguments expected = {{"RcsID", "-1"}, {"AVTransportID", "-1"}, {"ProtocolInfo", "http-get:*:*:*"},
                                    {"PeerConnectionManager", ""}, {"PeerConnectionID", "-1"},
                                    {"Direction", "Output"}, {"Status", "Unknown"}};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i].value, out[i].value) << expected[i].name;

    UPnPArguments protocol = {{"Source", ""}, {"Sink", ""}};
    EXPECT_EQ(0, dispatch->InvokeAction("GetProtocolInfo", {}, protocol, nullptr));
    EXPECT_EQ(BuildSourceProtocolInfo(), protocol[0].value);
    UPnPArguments none;
    EXPECT_EQ(401, dispatch->InvokeAction("PrepareForConnection", {}, none, nullptr));

    // A result of 0 does not imply a written value: A_ARG_TYPE_Direction is a known variable but
    // leaves the string as it was, while SinkProtocolInfo overwrites it with an empty one.
    struct Case {
        const char* variable;
        int result;
        std::string value;
    };
    const Case cases[] = {{"SourceProtocolInfo", 0, BuildSourceProtocolInfo()}, {"SinkProtocolInfo", 0, ""},
                          {"CurrentConnectionIDs", 0, "0"}, {"A_ARG_TYPE_Direction", 0, "untouched"},
                          {"Unknown", 404, "untouched"}};
    for (const Case& c : cases) {
        std::string value = "untouched";
        EXPECT_EQ(c.result, dispatch->QueryStateVariable(c.variable, &value)) << c.variable;
        EXPECT_EQ(c.value, value) << c.variable;
    }
}

// An event sink that ignores the notifications it gets; the test needs it only for its interface
// and its reference count.
class RecordingSink final : public platform::com::CUnknown, public IUPnPEventSink {
public:
    RecordingSink() : CUnknown("RecordingSink", nullptr) {}
    DECLARE_IUNKNOWN
    platform::com::HRESULT NonDelegatingQueryInterface(const platform::com::IID& riid, void** ppv) override
    {
        if (riid == IUPnPEventSink::kIID)
            return platform::com::GetInterface(static_cast<IUPnPEventSink*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    platform::com::HRESULT OnStateChanged(const std::vector<std::string>&) override { return 0; }
};

TEST(ConnectionManagerService, KeepsAndDropsTheEventSink)
{
    // The count is taken before the first object exists, and the inner scope releases every ComPtr
    // before the second count, so a reference kept by mistake shows up as a difference.
    const long before = platform::com::CUnknown::ObjectsAlive();
    {
        ComPtr<CConnectionManagerService> service = new CConnectionManagerService;
        ComPtr<RecordingSink> sink = new RecordingSink;
        EXPECT_EQ(platform::com::E_POINTER, service->Advise(nullptr));
        EXPECT_EQ(0, service->Advise(static_cast<IUPnPEventSink*>(sink.Get())));
        // One reference belongs to the local ComPtr and one to the service; Unadvise must give
        // back the second.
        EXPECT_EQ(2, sink->RefCount());
        EXPECT_EQ(0, service->Unadvise(static_cast<IUPnPEventSink*>(sink.Get())));
        EXPECT_EQ(1, sink->RefCount());
        // A subscriber without the sink interface is refused.
        ComPtr<CConnectionManagerService> other = new CConnectionManagerService;
        EXPECT_EQ(platform::com::E_NOINTERFACE, service->Advise(static_cast<IUPnPServiceDispatch*>(other.Get())));
    }
    EXPECT_EQ(before, platform::com::CUnknown::ObjectsAlive());
}

TEST(MediaReceiverRegistrarService, AuthorisesAndValidatesEveryDevice)
{
    ComPtr<CMediaReceiverRegistrarService> service = new CMediaReceiverRegistrarService;
    platform::com::LONG result = 0;
    EXPECT_EQ(0, service->IsAuthorized("anything", &result));
    EXPECT_EQ(1, result);
    // Reset so that the 1 expected below can only come from IsValidated.
    result = 0;
    EXPECT_EQ(0, service->IsValidated("", &result));
    EXPECT_EQ(1, result);
    EXPECT_EQ(402, service->IsAuthorized("x", nullptr));
    EXPECT_EQ(402, service->IsValidated("x", nullptr));
    // RegisterDevice reports success without touching the response, which is why the text set here
    // survives.
    std::string response = "kept";
    EXPECT_EQ(0, service->RegisterDevice("AAAA", &response));
    EXPECT_EQ("kept", response);

    UPnPArguments out = {{"Result", ""}};
    EXPECT_EQ(0, service->InvokeAction("IsAuthorized", {{"DeviceID", "uuid:x"}}, out, nullptr));
    EXPECT_EQ("1", out[0].value);
    UPnPArguments reply = {{"RegistrationRespMsg", ""}};
    EXPECT_EQ(0, service->InvokeAction("RegisterDevice", {{"RegistrationReqMsg", "AAAA"}}, reply, nullptr));
    EXPECT_EQ("", reply[0].value);
    // The variable is known, so the result is 0, but no value is written; an unknown name gives
    // 404 instead.
    std::string value = "set";
    EXPECT_EQ(0, service->QueryStateVariable("AuthorizationGrantedUpdateID", &value));
    EXPECT_EQ("set", value);
    EXPECT_EQ(404, service->QueryStateVariable("Nope", &value));
}

} // namespace
