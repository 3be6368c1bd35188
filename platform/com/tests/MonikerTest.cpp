/*
 * Exercises device monikers, property bags, binding and the running-object table against a small
 * registered class. The fixture writes one device instance to the registry and registers a factory
 * for Thing under the CLSID stored there, so a test can go from a display name to a moniker, on to
 * the instance key, and from there to a live object. The last test also compares
 * CUnknown::ObjectsAlive() before and after, so every reference it takes must be dropped before
 * the final check.
 */
#include "platform/com/Moniker.h"

#include "platform/win/Registry.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace platform::com;
using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

namespace {

constexpr GUID kCategory = MakeGuid("33D9A761-90C8-11D0-BD43-00A0C911CE86");
constexpr CLSID CLSID_Thing = MakeGuid("44444444-0000-0000-0000-000000000001");

class Thing : public CUnknown, public IPersist {
public:
    Thing() : CUnknown("thing", nullptr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // The cast picks the IPersist base before the pointer becomes void**, which would lose the
        // adjustment between the two bases.
        if (riid == IID_IPersist)
            return GetInterface(static_cast<IPersist*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT GetClassID(CLSID* clsid) override
    {
        *clsid = CLSID_Thing;
        return S_OK;
    }
};

class MonikerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lambda ignores the outer unknown and returns an object with a count of 0; the
        // reference comes from the later query for an interface.
        RegisterClass(CLSID_Thing, "thing", [](IUnknown*, HRESULT*) -> CUnknown* { return new Thing; });
        const std::string key = DeviceInstanceKey(kCategory, "Vorbis Encoder");
        Registry::SetValue(Hive::ClassesRoot, key, "FriendlyName", RegValue::String("Vorbis Encoder"));
        Registry::SetValue(Hive::ClassesRoot, key, "CLSID", RegValue::String(GuidToString(CLSID_Thing)));
        Registry::SetValue(Hive::ClassesRoot, key, "Merit", RegValue::Dword(0x600000));
        Registry::SetValue(Hive::ClassesRoot, key, "FilterData", RegValue::Binary({2, 0, 0, 0}));
    }
    // The binding test has already revoked the class by this point, so there this is a second
    // revoke.
    void TearDown() override { RevokeClass(CLSID_Thing); }
    zorvan::test::TempRoot m_root;
};

} // namespace

TEST_F(MonikerTest, DeviceDisplayNamesParseBackToTheSameMoniker)
{
    ComPtr<IMoniker> moniker;
    ASSERT_EQ(CreateDeviceMoniker(DeviceKind::Software, kCategory, "Vorbis Encoder", &moniker), S_OK);
    std::string name;
    ASSERT_EQ(moniker->GetDisplayName(nullptr, nullptr, &name), S_OK);
    EXPECT_EQ(name, "@device:sw:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\Vorbis Encoder");

    ComPtr<IBindCtx> bc;
    ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
    ComPtr<IMoniker> parsed;
    ULONG eaten = 0;
    ASSERT_EQ(MkParseDisplayName(bc, name.c_str(), &eaten, &parsed), S_OK);
    // The whole name is consumed: 11 characters of prefix, 38 of GUID, 1 backslash and 14 of
    // instance name, 64 in all.
    EXPECT_EQ(eaten, name.size());
    EXPECT_EQ(parsed->IsEqual(moniker), S_OK);

    ComPtr<IMoniker> cm;
    ASSERT_EQ(CreateDeviceMoniker(DeviceKind::CompressionManager, kCategory, "x", &cm), S_OK);
    cm->GetDisplayName(nullptr, nullptr, &name);
    EXPECT_EQ(name.substr(0, 11), "@device:cm:");
}

TEST_F(MonikerTest, MalformedDisplayNamesAreSyntaxErrors)
{
    // In order: empty text, unknown device kind, truncated GUID, no backslash, empty instance
    // name, and a different prefix.
    const char* bad[] = {
        "", "@device:xx:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\a", "@device:sw:{33D9A761}\\a",
        "@device:sw:{33D9A761-90C8-11D0-BD43-00A0C911CE86}", "@device:sw:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\",
        "clsid:{33D9A761-90C8-11D0-BD43-00A0C911CE86}",
    };
    for (const char* text : bad) {
        ComPtr<IMoniker> m;
        // Starts at a nonzero value so that the check below proves a failed parse writes 0.
        ULONG eaten = 99;
        EXPECT_EQ(MkParseDisplayName(nullptr, text, &eaten, &m), MK_E_SYNTAX) << text;
        EXPECT_EQ(eaten, 0u) << text;
        EXPECT_EQ(m.Get(), nullptr) << text;
    }
}

TEST_F(MonikerTest, PropertyBagReadsTheInstanceValues)
{
    ComPtr<IMoniker> moniker;
    ASSERT_EQ(MkParseDisplayName(nullptr, "@device:sw:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\Vorbis Encoder",
                                 nullptr, &moniker),
              S_OK);
    ComPtr<IPropertyBag> bag;
    ASSERT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
    // One VARIANT serves all the reads, so each successful Read has to replace the type left by
    // the one before.
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(bag->Read("FriendlyName", &v, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(v.bstrVal, "Vorbis Encoder");
    ASSERT_EQ(bag->Read("Merit", &v, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 0x600000);
    ASSERT_EQ(bag->Read("FilterData", &v, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(v.parray.size(), 4u);
    EXPECT_EQ(bag->Read("Missing", &v, nullptr), E_FAIL);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1) << "a failed read leaves the variant alone";

    VARIANT w;
    w.vt = VT_BSTR;
    w.bstrVal = "renamed";
    ASSERT_EQ(bag->Write("FriendlyName", &w), S_OK);
    // Reads through Registry instead of the bag, which shows that Write reached the instance key
    // itself.
    EXPECT_EQ(Registry::GetString(Hive::ClassesRoot, DeviceInstanceKey(kCategory, "Vorbis Encoder"), "FriendlyName"),
              "renamed");
}

TEST_F(MonikerTest, BindingCreatesTheRegisteredClassOrSaysWhyNot)
{
    ComPtr<IMoniker> moniker;
    ASSERT_EQ(CreateDeviceMoniker(DeviceKind::Software, kCategory, "Vorbis Encoder", &moniker), S_OK);
    ComPtr<IPersist> object;
    ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IPersist, reinterpret_cast<void**>(&object)), S_OK);
    CLSID clsid;
    object->GetClassID(&clsid);
    EXPECT_EQ(clsid, CLSID_Thing);

    ComPtr<IMoniker> absent;
    ASSERT_EQ(CreateDeviceMoniker(DeviceKind::Software, kCategory, "Nobody", &absent), S_OK);
    // Creating the moniker for an absent instance succeeded above; only binding looks for the key.
    // Taking &object also releases the Thing bound earlier.
    EXPECT_EQ(absent->BindToObject(nullptr, nullptr, IID_IPersist, reinterpret_cast<void**>(&object)), MK_E_NOOBJECT);
    ComPtr<IPropertyBag> bag;
    EXPECT_EQ(absent->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)),
              MK_E_NOOBJECT);

    // The instance key and its CLSID value remain, so the error now comes from creating the class
    // and not from the lookup.
    RevokeClass(CLSID_Thing);
    EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IPersist, reinterpret_cast<void**>(&object)),
              REGDB_E_CLASSNOTREG);
}

TEST_F(MonikerTest, RunningObjectTableKeepsEntriesUntilRevoked)
{
    // Taken before the moniker and the Thing exist, so both count as extra objects until they are
    // freed.
    const long alive = CUnknown::ObjectsAlive();
    ComPtr<IRunningObjectTable> rot;
    ASSERT_EQ(GetRunningObjectTable(0, &rot), S_OK);
    char item[64];
    std::snprintf(item, sizeof item, "FilterGraph %08x pid %08x", 0x1234u, 42u);
    ComPtr<IMoniker> name;
    ASSERT_EQ(CreateItemMoniker("!", item, &name), S_OK);
    std::string display;
    name->GetDisplayName(nullptr, nullptr, &display);
    // 42 is printed as eight hex digits, 0000002a.
    EXPECT_EQ(display, "!FilterGraph 00001234 pid 0000002a");

    DWORD cookie = 0;
    {
        ComPtr<IPersist> thing;
        ASSERT_EQ(thing.CoCreateInstance(CLSID_Thing), S_OK);
        ASSERT_EQ(rot->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, thing, name, &cookie), S_OK);
    }
    // The local pointer to the Thing is gone, so only the table holds it; the two extra objects
    // are the Thing and the item moniker.
    EXPECT_EQ(CUnknown::ObjectsAlive(), alive + 2) << "the table keeps the object (and the moniker) alive";
    EXPECT_EQ(rot->IsRunning(name), S_OK);
    ComPtr<IPersist> bound;
    ASSERT_EQ(name->BindToObject(nullptr, nullptr, IID_IPersist, reinterpret_cast<void**>(&bound)), S_OK);
    // A reference left here would keep the Thing alive past Revoke and spoil the final count.
    bound = nullptr;

    ComPtr<IEnumMoniker> running;
    ASSERT_EQ(rot->EnumRunning(&running), S_OK);
    IMoniker* first = nullptr;
    ASSERT_EQ(running->Next(1, &first, nullptr), S_OK);
    first->GetDisplayName(nullptr, nullptr, &display);
    EXPECT_EQ(display, "!FilterGraph 00001234 pid 0000002a");
    // Next hands out a reference in a raw pointer, which no ComPtr will release.
    first->Release();
    running = nullptr;

    EXPECT_EQ(rot->Revoke(cookie), S_OK);
    // A cookie is good for one Revoke; the second finds no entry.
    EXPECT_EQ(rot->Revoke(cookie), E_INVALIDARG);
    EXPECT_EQ(rot->IsRunning(name), S_FALSE);
    // The test's own reference is the last one on the moniker, so it has to go before the count is
    // compared.
    name = nullptr;
    EXPECT_EQ(CUnknown::ObjectsAlive(), alive);
}
