// The host end to end inside a network namespace of the test's own: registration, the
// documents it serves, SOAP control with its faults, GENA subscriptions and events, SSDP.
#include "platform/upnp/SsdpMessage.h"
#include "platform/upnp/UPnPHost.h"
#include "platform/upnp/tests/NetTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace platform::upnp {
namespace {

using namespace platform::upnp::test;
using platform::com::ComPtr;
using platform::com::CUnknown;
using platform::com::E_FAIL;
using platform::com::E_POINTER;
using platform::com::HRESULT;
using platform::com::REFIID;
using platform::com::S_OK;

constexpr uint16_t kPort = 2869;
// Must be the same as the UDN in kDescription: BoxControl passes it to the registrar to ask which
// unique name the host gave this device.
constexpr const char* kTemplateUdn = "uuid:01234567-89ab-cdef-0123-456789abcdef";
constexpr const char* kServiceType = "urn:test:service:Echo:1";
constexpr const char* kServiceId = "urn:test:serviceId:Echo";

// The smallest device that covers the host's paths: one icon, one service, and empty control and
// event URLs for the host to fill in.
const char* const kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>urn:test:device:Box:1</deviceType>
    <friendlyName>Box &amp; Co</friendlyName>
    <UDN>uuid:01234567-89ab-cdef-0123-456789abcdef</UDN>
    <iconList><icon><mimetype>image/png</mimetype><width>1</width><height>1</height><depth>24</depth><url>icon.png</url></icon></iconList>
    <serviceList><service>
      <serviceType>urn:test:service:Echo:1</serviceType>
      <serviceId>urn:test:serviceId:Echo</serviceId>
      <SCPDURL>Echo.xml</SCPDURL><controlURL/><eventSubURL/>
    </service></serviceList>
  </device>
</root>)";

// Echo's outputs are declared First, then Second, and the service fills them the other way round
// to test the order of the answer. Counter and Label are evented, the A_ARG_TYPE variables are
// not, so an event that names one of those is wrong.
const char* const kScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <actionList>
    <action><name>Echo</name><argumentList>
      <argument><name>Text</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument>
      <argument><name>Count</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>
      <argument><name>First</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument>
      <argument><name>Second</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument>
    </argumentList></action>
    <action><name>Refuse</name></action>
    <action><name>Break</name></action>
  </actionList>
  <serviceStateTable>
    <stateVariable sendEvents="no"><name>A_ARG_TYPE_Text</name><dataType>string</dataType></stateVariable>
    <stateVariable sendEvents="no"><name>A_ARG_TYPE_Count</name><dataType>ui4</dataType></stateVariable>
    <stateVariable sendEvents="yes"><name>Counter</name><dataType>ui4</dataType></stateVariable>
    <stateVariable sendEvents="yes"><name>Label</name><dataType>string</dataType></stateVariable>
  </serviceStateTable>
</scpd>)";

// The service behind the Echo description. The action name picks the outcome: Echo succeeds,
// Refuse returns a UPnP error and Break a plain failure. It also records the event sink that the
// host hands over, so a test can raise events through it.
class EchoService final : public CUnknown, public IUPnPServiceDispatch, public IUPnPEventSource {
public:
    EchoService() : CUnknown("EchoService", nullptr) {}
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // With several interface bases each one has its own address inside the object. The cast
        // has to come before the pointer is stored as void*, or the caller would use the wrong
        // method table.
        if (riid == IUPnPServiceDispatch::kIID)
            return platform::com::GetInterface(static_cast<IUPnPServiceDispatch*>(this), ppv);
        if (riid == IUPnPEventSource::kIID)
            return platform::com::GetInterface(static_cast<IUPnPEventSource*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    LONG InvokeAction(std::string_view action, const UPnPArguments& in, UPnPArguments& out,
                      IUPnPRemoteEndpointInfo* caller) override
    {
        // A UPnP error code goes through to the caller, who sees 705, whereas the E_FAIL below is
        // not a UPnP code and is reported as 501.
        if (action == "Refuse")
            return UPNP_ERROR_CM_ACCESS_DENIED;
        if (action == "Break")
            return E_FAIL;
        // Stays empty when there is no caller information; the test then fails on the missing
        // address instead of crashing here.
        std::string address;
        if (caller)
            caller->GetStringValue("RemoteAddress", &address);
        // Filled out of order: the host writes them in the description's order.
        SetArgument(out, "Second", address);
        // Both arguments are used without a check. That relies on the host comparing the request
        // with the service description first: a missing argument is answered with 402 and must not
        // get this far.
        SetArgument(out, "First", *FindArgument(in, "Text") + "/" + *FindArgument(in, "Count"));
        return UPNP_ERROR_NONE;
    }

    // Supplies the values for events and state queries, since OnStateChanged passes names only.
    // Label's value contains markup characters so that a missing escape would show in the event.
    // The A_ARG_TYPE variables are deliberately unknown here.
    LONG QueryStateVariable(std::string_view variable, std::string* value) override
    {
        if (variable == "Counter")
            *value = std::to_string(counter.load());
        else if (variable == "Label")
            *value = "a<b>";
        else
            return UPNP_ERROR_INVALID_VAR;
        return UPNP_ERROR_NONE;
    }

    // Takes the sink interface from the subscriber and holds a reference to it until Unadvise.
    // There is room for one sink; a second Advise would replace the first.
    HRESULT Advise(IUnknown* subscriber) override
    {
        if (!subscriber)
            return E_POINTER;
        std::lock_guard lock(m_lock);
        return sink.QueryFrom(subscriber);
    }
    // The argument is ignored because there is just one sink to drop. Releasing it ends the
    // reference to the host, and the flag lets a test see that unregistering the device reached
    // the service.
    HRESULT Unadvise(IUnknown*) override
    {
        std::lock_guard lock(m_lock);
        sink = nullptr;
        unadvised = true;
        return S_OK;
    }

    // Atomic because a test changes it while the host may be asking for the value on a thread of
    // its own. The initial 7 is what the first event must carry.
    std::atomic<int> counter{7};
    ComPtr<IUPnPEventSink> sink;
    bool unadvised = false;

private:
    std::mutex m_lock;
};

// The device object the tests register. It remembers what Initialize was given, for comparison
// with what the host serves, and hands out its one service, with a switch to make that step fail.
class BoxControl final : public CUnknown, public IUPnPDeviceControl {
public:
    BoxControl() : CUnknown("BoxControl", nullptr), service(new EchoService) {}
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IUPnPDeviceControl::kIID)
            return platform::com::GetInterface(static_cast<IUPnPDeviceControl*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // Has to run before GetServiceObject, which compares the requested UDN with the one stored
    // here. The unique name is looked up from the device identifier and the template UDN, as a
    // real device would do it.
    HRESULT Initialize(const std::string& xmlDescription, const std::string& deviceIdentifier,
                       const std::string& initString) override
    {
        description = xmlDescription;
        init = initString;
        ComPtr<IUPnPRegistrar> registrar;
        CreateRegistrar(&registrar);
        return registrar->GetUniqueDeviceName(deviceIdentifier, kTemplateUdn, &udn);
    }

    HRESULT GetServiceObject(const std::string& deviceUdn, const std::string& serviceId,
                             IUPnPServiceDispatch** object) override
    {
        // Both names must match exactly, so a host that passed the template UDN instead of the
        // unique one would fail the registration.
        if (failServices || deviceUdn != udn || serviceId != kServiceId)
            return E_FAIL;
        // QueryInterface adds the reference that the caller then owns, so the service outlives its
        // use by the host even if this object goes first.
        return service->QueryInterface(IUPnPServiceDispatch::kIID, reinterpret_cast<void**>(object));
    }

    ComPtr<EchoService> service;
    std::string description, init, udn;
    // Set by a test to let a registration get as far as fetching the services and fail there.
    bool failServices = false;
};

// Builds a complete control request. The service type goes into both the SOAPACTION header and the
// body's namespace, so a case with another type stays consistent in itself. `arguments` is
// inserted as it is: the caller escapes it, and may use the prefix u, which the action element
// declares.
std::string Soap(const std::string& path, const std::string& action, const std::string& arguments,
                 const std::string& serviceType = kServiceType)
{
    const std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                             "<s:Body><u:" + action + " xmlns:u=\"" + serviceType + "\">" + arguments + "</u:" + action +
                             "></s:Body></s:Envelope>";
    return "POST " + path + " HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
           "SOAPACTION: \"" + serviceType + "#" + action + "\"\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string ErrorCode(const std::string& response)
{
    // 11 is the length of "<errorCode>", so the result is the text from there to the next "<". An
    // answer without the element gives an empty string, which the cases use to say that no UPnP
    // error is expected.
    const size_t at = response.find("<errorCode>");
    return at == std::string::npos ? std::string() : response.substr(at + 11, response.find('<', at + 11) - at - 11);
}

// Gives each test its own resource folder, registrar and device inside the network namespace.
// Nothing is registered in SetUp: a test calls Register when it is ready, so it can open its
// listening sockets first or register with other arguments.
class DeviceHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the namespace the fixed port and the multicast traffic would meet those of the
        // machine, so the test is skipped with the reason. TearDown still runs then, with no
        // registrar created, which is why it checks for one.
        const std::string why = EnterTestNamespace();
        if (!why.empty())
            GTEST_SKIP() << why;
        zorvan::test::WriteFile(m_resources / "Echo.xml", kScpd);
        zorvan::test::WriteFile(m_resources / "icon.png", "PNG-BYTES");
        // The bait for the requests that try to reach a file the description doesn't name.
        zorvan::test::WriteFile(m_root / "outside.txt", "secret");
        ResetHostSettings();
        ASSERT_EQ(S_OK, CreateRegistrar(&m_registrar));
        m_control = new BoxControl;
    }
    void TearDown() override
    {
        // A test that unregisters the device itself clears m_id, so the same id isn't given back
        // twice.
        if (!m_id.empty() && m_registrar)
            m_registrar->UnregisterDevice(m_id, 1);
    }

    // An ASSERT in here ends just this helper, not the calling test. After a failed registration
    // the test runs on, and its own requests fail as well.
    void Register()
    {
        // 1800 is the announcement lifetime in seconds and comes back as "max-age=1800" in the
        // SSDP test.
        ASSERT_EQ(S_OK, m_registrar->RegisterRunningDevice(kDescription, static_cast<IUPnPDeviceControl*>(m_control.Get()),
                                                           "init text", m_resources.path().string(), 1800, &m_id));
        m_base = "/upnphost/" + m_id + "/";
    }

    std::string Get(const std::string& path)
    {
        return HttpExchange(kPort, "GET " + path + " HTTP/1.1\r\nHOST: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }

    // Serves new subscriptions and renewals alike; the headers decide which it is. Each line in
    // `headers` must end with CRLF, because the Connection header follows directly.
    std::string Subscribe(const std::string& headers)
    {
        return HttpExchange(kPort, "SUBSCRIBE " + m_base + "Echo/event HTTP/1.1\r\nHOST: 127.0.0.1\r\n" + headers +
                                       "Connection: close\r\n\r\n");
    }

    // Members are destroyed in reverse order, so the device and the registrar are released before
    // the folders they were given are removed.
    zorvan::test::TempRoot m_root;
    zorvan::test::TempDir m_resources;
    ComPtr<IUPnPRegistrar> m_registrar;
    ComPtr<BoxControl> m_control;
    std::string m_id, m_base;
};

// Follows one registration from the served documents to its end and into a second one. The order
// matters: the first unique name is saved before unregistering, because the second registration
// overwrites it in the device object.
TEST_F(DeviceHostTest, ServesThePublishedDescriptionAndResources)
{
    Register();
    EXPECT_EQ("init text", m_control->init);
    ASSERT_TRUE(m_control->udn.starts_with("uuid:"));
    EXPECT_NE(kTemplateUdn, m_control->udn);

    const std::string description = Get(m_base + "description.xml");
    ASSERT_EQ(200, StatusOf(description)) << description;
    // value_or turns a missing header into an empty string, so its absence fails the check instead
    // of reading an empty optional.
    EXPECT_NE(std::string::npos, HeaderOf(description, "Content-Type").value_or("").find("text/xml"));
    const std::string body = BodyOf(description);
    EXPECT_NE(std::string::npos, body.find("<UDN>" + m_control->udn + "</UDN>"));
    EXPECT_NE(std::string::npos, body.find("<friendlyName>Box &amp; Co</friendlyName>"));
    EXPECT_NE(std::string::npos, body.find("<controlURL>" + m_base + "Echo/control</controlURL>"));
    // The device was initialized with the very text that is served, so the unique name and the
    // host's URLs were already in place when Initialize ran.
    EXPECT_EQ(body, m_control->description);

    const std::string scpd = Get(m_base + "Echo.xml");
    EXPECT_EQ(200, StatusOf(scpd));
    // The service description is passed on byte for byte, unlike the device description, which is
    // rewritten.
    EXPECT_EQ(kScpd, BodyOf(scpd));
    const std::string icon = Get(m_base + "icon.png");
    EXPECT_EQ(200, StatusOf(icon));
    EXPECT_EQ("image/png", HeaderOf(icon, "Content-Type").value_or(""));
    EXPECT_EQ("PNG-BYTES", BodyOf(icon));

    // Only what the description names is served; nothing else of the folder or above it.
    EXPECT_EQ(404, StatusOf(Get(m_base + "outside.txt")));
    // The path climbs out of the published prefix; the answer must be the same 404 as for a name
    // that doesn't exist.
    EXPECT_EQ(404, StatusOf(Get(m_base + "../outside.txt")));
    EXPECT_EQ(404, StatusOf(Get("/upnphost/other/description.xml")));
    EXPECT_EQ(405, StatusOf(HttpExchange(kPort, "DELETE " + m_base + "description.xml HTTP/1.1\r\nHOST: x\r\n"
                                                "Connection: close\r\n\r\n")));

    // The unique device name stays the same for the next registration of the template.
    const std::string first = m_control->udn;
    ASSERT_EQ(S_OK, m_registrar->UnregisterDevice(m_id, 1));
    m_id.clear();
    // Unregistering must have called Unadvise, or the service would keep the host's sink alive.
    EXPECT_TRUE(m_control->service->unadvised);
    EXPECT_EQ(0, StatusOf(Get(m_base + "description.xml")));   // nothing serves any more
    Register();
    EXPECT_EQ(first, m_control->udn);
}

TEST_F(DeviceHostTest, AnswersActionsAndFaults)
{
    Register();
    const std::string control = m_base + "Echo/control";
    // The escape makes a round trip: the service gets "a&b", returns "a&b/3", and the host escapes
    // it again as "a&amp;b/3". First stands before Second in the answer although the service set
    // them in the other order, and Second shows the address the request came from.
    const std::string ok = HttpExchange(kPort, Soap(control, "Echo", "<Text>a&amp;b</Text><Count>3</Count>"));
    ASSERT_EQ(200, StatusOf(ok)) << ok;
    EXPECT_NE(std::string::npos, BodyOf(ok).find("<u:EchoResponse xmlns:u=\"urn:test:service:Echo:1\">"
                                                 "<First>a&amp;b/3</First><Second>127.0.0.1</Second></u:EchoResponse>"))
        << ok;
    EXPECT_TRUE(HeaderOf(ok, "EXT").has_value());
    // Arguments in another order are taken by name.
    EXPECT_EQ(200, StatusOf(HttpExchange(kPort, Soap(control, "Echo", "<Count>3</Count><Text>x</Text>"))));

    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* error;
    };
    std::string noSoapAction = Soap(control, "Echo", "<Text>x</Text><Count>1</Count>");
    // Removes the whole header line: from its name to the next CRLF, plus 2 for the CRLF itself.
    // The body is untouched, so its Content-Length still holds.
    noSoapAction.erase(noSoapAction.find("SOAPACTION"), noSoapAction.find("\r\n", noSoapAction.find("SOAPACTION")) -
                                                             noSoapAction.find("SOAPACTION") + 2);
    std::string malformed = Soap(control, "Echo", "<Text>x</Text><Count>1</Count>");
    // Both tags are 9 characters long, so the Content-Length stays right and the broken XML is the
    // one fault in the request.
    malformed.replace(malformed.find("</s:Body>"), 9, "</s:Boxy>");
    // An empty error means that the answer must have no errorCode. Faults of the SOAP call come
    // with status 500 and a UPnP code, while a body that isn't XML or a wrong method fails as
    // plain HTTP with 400 or 405. The state queries use the control namespace as service type,
    // which is accepted where another service's type gives 401.
    const Case cases[] = {
        {"unknown action", Soap(control, "Fly", ""), 500, "401"},
        {"action of another service", Soap(control, "Echo", "<Text>x</Text><Count>1</Count>", "urn:test:service:Other:1"), 500, "401"},
        {"no SOAPACTION", noSoapAction, 500, "401"},
        {"missing argument", Soap(control, "Echo", "<Text>x</Text>"), 500, "402"},
        {"extra argument", Soap(control, "Echo", "<Text>x</Text><Count>1</Count><More>1</More>"), 500, "402"},
        {"repeated argument", Soap(control, "Echo", "<Text>x</Text><Text>y</Text><Count>1</Count>"), 500, "402"},
        {"not a ui4", Soap(control, "Echo", "<Text>x</Text><Count>-1</Count>"), 500, "402"},
        {"service refuses", Soap(control, "Refuse", ""), 500, "705"},
        {"service fails", Soap(control, "Break", ""), 500, "501"},
        {"state query", Soap(control, "QueryStateVariable", "<u:varName>Counter</u:varName>",
                             "urn:schemas-upnp-org:control-1-0"), 200, ""},
        {"unknown variable", Soap(control, "QueryStateVariable", "<u:varName>Nope</u:varName>",
                                  "urn:schemas-upnp-org:control-1-0"), 500, "404"},
        {"malformed body", malformed, 400, ""},
        {"GET on control", "GET " + control + " HTTP/1.1\r\nHOST: x\r\nConnection: close\r\n\r\n", 405, ""},
    };
    for (const Case& c : cases) {
        const std::string response = HttpExchange(kPort, c.request);
        EXPECT_EQ(c.status, StatusOf(response)) << c.name << "\n" << response;
        EXPECT_EQ(c.error, ErrorCode(response)) << c.name << "\n" << response;
    }

    // Headers beyond the layer's limit are refused before any action runs.
    const std::string huge = "POST " + control + " HTTP/1.1\r\nHOST: x\r\nX-Big: " + std::string(20000, 'a') +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The one header of 20,000 characters is enough to pass the limit; 431 is the HTTP status for
    // header fields that are too large.
    EXPECT_EQ(431, StatusOf(HttpExchange(kPort, huge)));
}

// Walks one subscription through its life: the answer, the initial event, a change, a renewal and
// the end. The listener keeps the events it has received, so the counts and indexes below run over
// the whole test.
TEST_F(DeviceHostTest, SubscriptionsGetTheInitialEventAndLaterChanges)
{
    Register();
    NotifyListener listener;
    const std::string subscribed =
        Subscribe("CALLBACK: <" + listener.Url() + ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n");
    ASSERT_EQ(200, StatusOf(subscribed)) << subscribed;
    const std::string sid = HeaderOf(subscribed, "SID").value_or("");
    ASSERT_TRUE(sid.starts_with("uuid:"));
    EXPECT_EQ("Second-300", HeaderOf(subscribed, "TIMEOUT").value_or(""));

    std::vector<std::string> events = listener.WaitFor(1);
    ASSERT_EQ(1u, events.size());
    EXPECT_TRUE(events[0].starts_with("NOTIFY /event HTTP/1.1\r\n")) << events[0];
    EXPECT_EQ(sid, HeaderOf(events[0], "SID").value_or(""));
    // The initial event has the sequence number 0 and carries the evented variables with their
    // current values; the change below must follow as 1.
    EXPECT_EQ("0", HeaderOf(events[0], "SEQ").value_or(""));
    EXPECT_EQ("upnp:propchange", HeaderOf(events[0], "NTS").value_or(""));
    EXPECT_NE(std::string::npos, events[0].find("<Counter>7</Counter>"));
    EXPECT_NE(std::string::npos, events[0].find("<Label>a&lt;b&gt;</Label>"));
    EXPECT_EQ(std::string::npos, events[0].find("A_ARG_TYPE"));   // not evented

    // The value is set before the event is raised: the sink gets names only, and the host asks the
    // service for the values.
    m_control->service->counter = 8;
    ASSERT_TRUE(m_control->service->sink);
    // Of the three names just Counter is an evented variable. The others, one not evented and one
    // unknown, are passed over without failing the call.
    EXPECT_EQ(S_OK, m_control->service->sink->OnStateChanged({"Counter", "A_ARG_TYPE_Text", "Unknown"}));
    events = listener.WaitFor(2);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("1", HeaderOf(events[1], "SEQ").value_or(""));
    EXPECT_NE(std::string::npos, events[1].find("<Counter>8</Counter>"));
    EXPECT_EQ(std::string::npos, events[1].find("<Label>"));

    // Renewal, then the end of the subscription: no further events.
    const std::string renewed = Subscribe("SID: " + sid + "\r\nTIMEOUT: Second-infinite\r\n");
    EXPECT_EQ(200, StatusOf(renewed));
    // An infinite subscription isn't granted; the answer names the 1800 seconds given instead.
    EXPECT_EQ("Second-1800", HeaderOf(renewed, "TIMEOUT").value_or(""));
    const std::string unsubscribe = "UNSUBSCRIBE " + m_base + "Echo/event HTTP/1.1\r\nHOST: x\r\nSID: " + sid +
                                    "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(200, StatusOf(HttpExchange(kPort, unsubscribe)));
    // The same request again: the SID is gone after the first, and an unknown SID gives 412.
    EXPECT_EQ(412, StatusOf(HttpExchange(kPort, unsubscribe)));
    m_control->service->sink->OnStateChanged({"Counter"});
    // Waits up to 700 ms for a third event that must not come; the two from before are still
    // counted.
    EXPECT_EQ(2u, listener.WaitFor(3, 700).size());
}

// What a subscriber sees of one new subscription: its SUBSCRIBE answer, the first NOTIFY,
// and whether the answer was already waiting on the SUBSCRIBE connection when that NOTIFY had
// been read in full. A control point learns its SID from the answer and drops events for a
// SID it does not know, so the answer must come first.
struct FirstEvent {
    // Empty when the connection or the send failed, which the test sees as a wrong status.
    std::string answer;
    std::string notify;
    // Stays false when no event arrived, so a lost event can't pass as the right order.
    bool answerFirst = false;
};

// Reads from `fd` until `done` says the data is whole, the peer closes, or 10 s pass (which
// only bounds a failing run).
std::string ReadSocket(int fd, const std::function<bool(const std::string&)>& done)
{
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // `done` is asked before each read, so a message that is already whole isn't waited on any
    // longer. A `done` that stays false makes this read until the peer closes.
    while (!done(data) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polls in steps of 100 ms, so the deadline is looked at again even when nothing arrives.
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

bool WholeMessage(const std::string& data)
{
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    const auto length = HeaderOf(data, "CONTENT-LENGTH");
    // The message is whole at the blank line plus its 4 bytes plus the body. With the blank line
    // found at 100 and a length of 20 that is 124 bytes; without a length header the body counts
    // as empty.
    return data.size() >= end + 4 + (length ? std::stoul(*length) : 0);
}

// Plays the subscriber with plain sockets, because the order of arrival on two connections is the
// point. It takes the event first and looks at the SUBSCRIBE connection only afterwards; reading
// the answer first would hide an event that overtook it.
FirstEvent SubscribeAndTakeFirstEvent(const std::string& path, int callbackFd, const std::string& callbackUrl)
{
    FirstEvent seen;
    Fd subscription(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in host = Loopback(kPort);
    if (connect(subscription.get(), reinterpret_cast<const sockaddr*>(&host), sizeof(host)) != 0)
        return seen;
    const std::string request = "SUBSCRIBE " + path + " HTTP/1.1\r\nHOST: 127.0.0.1\r\nCALLBACK: <" + callbackUrl +
                                ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\nConnection: close\r\n\r\n";
    if (send(subscription.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return seen;

    pollfd p{callbackFd, POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) {
        Fd event(accept4(callbackFd, nullptr, nullptr, SOCK_CLOEXEC));
        seen.notify = ReadSocket(event.get(), WholeMessage);
        // The answer is looked at without waiting: whatever has not arrived by now came later.
        char peeked[4096];
        // MSG_PEEK leaves the bytes in the socket, so the answer can still be read in full below.
        // MSG_DONTWAIT returns at once with -1 when nothing is there, and then answerFirst is
        // false.
        const ssize_t n = recv(subscription.get(), peeked, sizeof(peeked), MSG_PEEK | MSG_DONTWAIT);
        seen.answerFirst = n > 0 && std::string(peeked, static_cast<size_t>(n)).find("\r\n\r\n") != std::string::npos;
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // The event is acknowledged, so the host isn't left waiting for the subscriber's reply.
        send(event.get(), ok.data(), ok.size(), MSG_NOSIGNAL);
    }
    // The request asked for the connection to be closed, so reading up to the close gives the
    // whole answer.
    seen.answer = ReadSocket(subscription.get(), [](const std::string&) { return false; });
    return seen;
}

// Many subscriptions one after the other, each checked from the subscriber's side: the
// initial event never overtakes the answer that carries its SID.
TEST_F(DeviceHostTest, TheSubscribeAnswerComesBeforeTheInitialEvent)
{
    Register();
    Fd callback(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the system choose a free one; getsockname reads it back for the callback URL.
    // The one listening socket serves all rounds, which works because each round accepts its own
    // event.
    sockaddr_in address = Loopback(0);
    ASSERT_EQ(0, bind(callback.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(callback.get(), 16));
    socklen_t size = sizeof(address);
    getsockname(callback.get(), reinterpret_cast<sockaddr*>(&address), &size);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/event";

    // A wrong order would depend on thread timing and could come out right by luck in a single
    // try, hence the repetition.
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        const FirstEvent seen = SubscribeAndTakeFirstEvent(m_base + "Echo/event", callback.get(), url);
        ASSERT_EQ(200, StatusOf(seen.answer)) << "round " << round << ": " << seen.answer;
        const std::string sid = HeaderOf(seen.answer, "SID").value_or("");
        ASSERT_FALSE(seen.notify.empty()) << "round " << round << ": no initial event";
        EXPECT_EQ(sid, HeaderOf(seen.notify, "SID").value_or("")) << "round " << round;
        EXPECT_EQ("0", HeaderOf(seen.notify, "SEQ").value_or("")) << "round " << round;
        EXPECT_TRUE(seen.answerFirst) << "round " << round << ": the initial event came before the answer";
        // Each round ends its subscription, so the per-host cap never refuses a round.
        const std::string unsubscribe = "UNSUBSCRIBE " + m_base + "Echo/event HTTP/1.1\r\nHOST: x\r\nSID: " + sid +
                                        "\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(200, StatusOf(HttpExchange(kPort, unsubscribe))) << "round " << round;
    }
}

TEST_F(DeviceHostTest, RefusesBadSubscriptions)
{
    Register();
    NotifyListener listener;
    struct Case {
        const char* name;
        std::string headers;
        int status;
    };
    const Case cases[] = {
        {"callback to another address", "CALLBACK: <http://10.9.8.7:4000/cb>\r\nNT: upnp:event\r\n", 412},
        {"callback by host name", "CALLBACK: <http://localhost:" + std::to_string(listener.Port()) + "/>\r\nNT: upnp:event\r\n", 412},
        {"no callback", "NT: upnp:event\r\n", 412},
        {"malformed callback", "CALLBACK: " + listener.Url() + "\r\nNT: upnp:event\r\n", 412},
        {"wrong NT", "CALLBACK: <" + listener.Url() + ">\r\nNT: upnp:other\r\n", 412},
        {"unknown SID", "SID: uuid:nothing\r\n", 412},
        {"SID with callback", "SID: uuid:nothing\r\nCALLBACK: <" + listener.Url() + ">\r\n", 400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, StatusOf(Subscribe(c.headers))) << c.name;
    // Checked after all the cases: a refused subscription must not send an initial event either.
    EXPECT_TRUE(listener.WaitFor(1, 500).empty());

    // Of several callbacks only the subscriber's own are used.
    const std::string mixed = Subscribe("CALLBACK: <http://10.9.8.7:4000/cb><" + listener.Url() + ">\r\nNT: upnp:event\r\n");
    EXPECT_EQ(200, StatusOf(mixed));
    EXPECT_EQ(1u, listener.WaitFor(1).size());
}

TEST_F(DeviceHostTest, AnnouncesAnswersSearchesAndSaysGoodbye)
{
    // Opened before the registration, or the first announcements would be missed.
    SsdpSocket watcher(true);
    Register();
    const std::string udn = m_control->udn;
    std::vector<std::string> seen = watcher.Receive(1000);
    // A set, because announcements are repeated; what counts is which targets were named, not how
    // often.
    std::set<std::string> alive;
    for (const std::string& datagram : seen) {
        const auto message = ParseSsdpMessage(datagram);
        if (message && message->kind == SsdpKind::Notify && *message->Header("NTS") == "ssdp:alive") {
            alive.insert(*message->Header("NT"));
            EXPECT_EQ("http://127.0.0.1:2869" + m_base + "description.xml", *message->Header("LOCATION"));
            EXPECT_EQ("max-age=1800", *message->Header("CACHE-CONTROL"));
        }
    }
    // Four targets for a root device with one service: the root device itself, its UDN, its device
    // type and its service type. A search for "ssdp:all" below has to give the same number of
    // answers.
    EXPECT_EQ((std::set<std::string>{"upnp:rootdevice", udn, "urn:test:device:Box:1", kServiceType}), alive);

    SsdpSocket searcher(false);
    struct Case {
        const char* target;
        size_t answers;
    };
    const Case cases[] = {{"ssdp:all", 4}, {"upnp:rootdevice", 1}, {"urn:test:device:Box:1", 1},
                          {kServiceType, 1}, {"urn:test:service:Other:1", 0}};
    for (const Case& c : cases) {
        searcher.SendMulticast(FormatSearch(c.target, 1, 1900));
        size_t answers = 0;
        for (const std::string& datagram : searcher.Receive(1500)) {
            const auto message = ParseSsdpMessage(datagram);
            ASSERT_TRUE(message);
            EXPECT_EQ(SsdpKind::Response, message->kind);
            // Whatever the target, the USN starts with the device's unique name, which ties the
            // answer to this device.
            EXPECT_TRUE(message->Header("USN")->starts_with(udn));
            ++answers;
        }
        EXPECT_EQ(c.answers, answers) << c.target;
    }
    // The 5 skips "uuid:", which is then put back, so this searches for the device's own UDN and
    // just one answer may come.
    searcher.SendMulticast(FormatSearch("uuid:" + udn.substr(5), 1, 1900));
    EXPECT_EQ(1u, searcher.Receive(1500).size());
    // Without MX a multicast search is not answered.
    searcher.SendMulticast("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n");
    EXPECT_TRUE(searcher.Receive(800).empty());

    watcher.Receive(400);   // drop the repeated announcements
    ASSERT_EQ(S_OK, m_registrar->UnregisterDevice(m_id, 1));
    m_id.clear();
    std::set<std::string> gone;
    for (const std::string& datagram : watcher.Receive(500)) {
        const auto message = ParseSsdpMessage(datagram);
        if (message && message->kind == SsdpKind::Notify && *message->Header("NTS") == "ssdp:byebye")
            gone.insert(*message->Header("NT"));
    }
    // Each target that was announced must also be withdrawn, and nothing else.
    EXPECT_EQ(alive, gone);
}

TEST_F(DeviceHostTest, RenewsAnnouncementsWithinTheLifetime)
{
    SsdpSocket watcher(true);
    // Registers directly, not through Register, to pass a lifetime of 3 seconds. The id still goes
    // into m_id, so TearDown unregisters the device.
    ASSERT_EQ(S_OK, m_registrar->RegisterRunningDevice(kDescription, static_cast<IUPnPDeviceControl*>(m_control.Get()),
                                                       "", m_resources.path().string(), 3, &m_id));
    watcher.Receive(700);   // the announcement at registration and its repetition
    size_t renewed = 0;
    for (const std::string& datagram : watcher.Receive(1500)) {
        const auto message = ParseSsdpMessage(datagram);
        if (message && message->kind == SsdpKind::Notify && *message->Header("NTS") == "ssdp:alive") {
            EXPECT_EQ("max-age=3", *message->Header("CACHE-CONTROL"));
            ++renewed;
        }
    }
    // The first 700 ms are dropped, and the next 1500 ms end about 2.2 seconds after the
    // registration, inside the lifetime of 3. At least one more set of the four announcements must
    // fall in that window, or control points could let the device expire.
    EXPECT_GE(renewed, 4u);
}

// Each call fails at a different stage: the arguments, the description, the service files, the
// service objects. The checks after them show that no listener stayed behind and that the same
// registrar and device can still be registered.
TEST_F(DeviceHostTest, FailedRegistrationsLeaveNothingBehind)
{
    // Kept apart from m_id, so TearDown doesn't try to unregister a device that was refused.
    std::string id;
    auto* device = static_cast<IUPnPDeviceControl*>(m_control.Get());
    EXPECT_EQ(E_POINTER, m_registrar->RegisterRunningDevice(kDescription, nullptr, "", m_resources.path().string(), 1800, &id));
    EXPECT_EQ(platform::com::E_INVALIDARG,
              m_registrar->RegisterRunningDevice("<root/>", device, "", m_resources.path().string(), 1800, &id));
    EXPECT_EQ(platform::com::E_INVALIDARG,
              m_registrar->RegisterRunningDevice(kDescription, device, "", m_resources.path().string(), 0, &id));
    // A service description that is missing fails the registration.
    EXPECT_EQ(platform::com::E_INVALIDARG,
              m_registrar->RegisterRunningDevice(kDescription, device, "", (m_resources / "none").string(), 1800, &id));
    m_control->failServices = true;
    // The error from GetServiceObject comes back unchanged, unlike the E_INVALIDARG for faults in
    // the input.
    EXPECT_EQ(E_FAIL, m_registrar->RegisterRunningDevice(kDescription, device, "", m_resources.path().string(), 1800, &id));
    // 0 means that there was no HTTP answer at all: the port opened for a failed registration must
    // be closed again.
    EXPECT_EQ(0, StatusOf(HttpExchange(kPort, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 500)));
    EXPECT_EQ(platform::com::E_INVALIDARG, m_registrar->UnregisterDevice("nothing", 1));

    m_control->failServices = false;
    // The same device object now registers, so the failures above left nothing in the way, such as
    // its UDN still being taken.
    Register();
    // The same device twice would publish one UDN twice.
    EXPECT_EQ(platform::com::HRESULT_FROM_WIN32(183),
              m_registrar->RegisterRunningDevice(kDescription, device, "", m_resources.path().string(), 1800, &id));
}

} // namespace
} // namespace platform::upnp
