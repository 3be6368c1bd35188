/*
 * Checks COM-style objects built on CUnknown: reference counts, interface queries, aggregation,
 * creation through class ids, and the task memory and initialisation calls. The fixture registers
 * three class ids before each of its tests and revokes them afterwards, comparing the number of
 * living objects with the one taken at setup, so a test must have released what it created by the
 * time its body ends. Inner is created through the class table, either alone or as a part of
 * Outer, which passes queries for the two test interfaces on to it.
 */
#include "platform/com/ClassTable.h"
#include "platform/com/Unknown.h"

#include <gtest/gtest.h>

using namespace platform::com;

namespace {

struct IFirst : IUnknown {
    static constexpr IID kIID = MakeGuid("11111111-0000-0000-0000-000000000001");
    virtual int First() = 0;
};
struct ISecond : IUnknown {
    static constexpr IID kIID = MakeGuid("11111111-0000-0000-0000-000000000002");
    virtual int Second() = 0;
};

constexpr CLSID CLSID_Inner = MakeGuid("22222222-0000-0000-0000-000000000001");
constexpr CLSID CLSID_Broken = MakeGuid("22222222-0000-0000-0000-000000000002");
// SetUp does not register this id, so asking for it must give REGDB_E_CLASSNOTREG.
constexpr CLSID CLSID_Missing = MakeGuid("22222222-0000-0000-0000-000000000003");
constexpr CLSID CLSID_Off = MakeGuid("22222222-0000-0000-0000-000000000004");

// An object with two interfaces; aggregatable.
class Inner : public CUnknown, public IFirst, public ISecond {
public:
    explicit Inner(IUnknown* outer) : CUnknown("inner", outer) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // The cast picks the base whose address the caller will use as an IFirst*. `ppv` carries
        // no type, so handing out another base would make calls go through the wrong vtable.
        if (riid == IFirst::kIID)
            return GetInterface(static_cast<IFirst*>(this), ppv);
        if (riid == ISecond::kIID)
            return GetInterface(static_cast<ISecond*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    int First() override { return 1; }
    int Second() override { return 2; }
};

// An object that hands out the interfaces of an aggregated Inner as its own.
class Outer : public CUnknown, public IPersist {
public:
    Outer() : CUnknown("outer", nullptr)
    {
        // A new object starts at count zero. If creating the inner object took and released a
        // reference on this one, the count would fall back to zero and free an Outer still under
        // construction.
        m_cRef++; // keep alive while the inner object is created
        // An aggregated object may be asked for IID_IUnknown alone. The pointer that comes back is
        // the inner object's own IUnknown, whose count is separate, so holding m_inner does not
        // keep the outer object alive in a cycle.
        EXPECT_EQ(CoCreateInstance(CLSID_Inner, GetOwner(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&m_inner)),
                  S_OK);
        // A plain decrement, because Release would free the object on reaching zero.
        m_cRef--;
    }
    ~Outer() override
    {
        if (m_inner)
            m_inner->Release();
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // The inner query already adds the reference for the caller, and it lands on this object;
        // an AddRef here would count it twice.
        if (riid == IFirst::kIID || riid == ISecond::kIID)
            return m_inner->QueryInterface(riid, ppv);
        if (riid == IID_IPersist)
            return GetInterface(static_cast<IPersist*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT GetClassID(CLSID* clsid) override
    {
        *clsid = GUID_NULL;
        return S_OK;
    }

private:
    IUnknown* m_inner = nullptr;
};

class ClassTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterClass(CLSID_Inner, "inner", [](IUnknown* outer, HRESULT*) -> CUnknown* { return new Inner(outer); });
        // Sets an error and still returns an object. Creation has to report the error and also
        // free that object, or the count in TearDown is off by one.
        RegisterClass(CLSID_Broken, "broken", [](IUnknown* outer, HRESULT* phr) -> CUnknown* {
            *phr = E_OUTOFMEMORY;
            return new Inner(outer);
        });
        // The last argument says whether the class is available at the moment. False makes a
        // registered class answer like an unregistered one.
        RegisterClass(
            CLSID_Off, "off", [](IUnknown* outer, HRESULT*) -> CUnknown* { return new Inner(outer); },
            [] { return false; });
        m_alive = CUnknown::ObjectsAlive();
    }
    void TearDown() override
    {
        RevokeClass(CLSID_Inner);
        RevokeClass(CLSID_Broken);
        RevokeClass(CLSID_Off);
        EXPECT_EQ(CUnknown::ObjectsAlive(), m_alive) << "an object was leaked or freed twice";
    }
    long m_alive = 0;
};

} // namespace

TEST_F(ClassTableTest, ReleaseReturnsTheCountAndTheLastReleaseFrees)
{
    ComPtr<IFirst> first;
    ASSERT_EQ(first.CoCreateInstance(CLSID_Inner), S_OK);
    EXPECT_EQ(CUnknown::ObjectsAlive(), m_alive + 1);
    // The count runs 1 after creation, 2 here, 3 with `second`, then back through 2 and 1 to 0.
    EXPECT_EQ(first->AddRef(), 2u);
    ISecond* second = nullptr;
    ASSERT_EQ(first->QueryInterface(ISecond::kIID, reinterpret_cast<void**>(&second)), S_OK);
    EXPECT_EQ(second->Second(), 2);
    EXPECT_EQ(second->Release(), 2u);
    EXPECT_EQ(first->Release(), 1u);
    // Detach gives up the pointer without releasing it, so the call on `raw` is the last release
    // and the ComPtr's destructor has nothing left to release.
    IFirst* raw = first.Detach();
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_EQ(CUnknown::ObjectsAlive(), m_alive);
}

TEST_F(ClassTableTest, QueryForAMissingInterfaceAnswersNoInterfaceAndNull)
{
    ComPtr<IFirst> first;
    ASSERT_EQ(first.CoCreateInstance(CLSID_Inner), S_OK);
    // Starts as a non-null value so that the check below proves the failing query wrote null
    // itself.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(first->QueryInterface(IID_IPersist, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    // Identity: IUnknown asked through either interface is the same pointer.
    ComPtr<ISecond> second;
    ASSERT_EQ(first.QueryInterface(&second), S_OK);
    ComPtr<IUnknown> u1, u2;
    first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1));
    second->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2));
    EXPECT_EQ(u1.Get(), u2.Get());
}

TEST_F(ClassTableTest, AggregatedInterfacesCountOnTheOuterObject)
{
    // `outer` holds no reference of its own: the object lives as long as the interfaces queried
    // from it, and the pointer dangles after the last Release.
    auto* outer = new Outer;
    IPersist* persist = nullptr;
    ASSERT_EQ(outer->NonDelegatingQueryInterface(IID_IPersist, reinterpret_cast<void**>(&persist)), S_OK);
    EXPECT_EQ(outer->RefCount(), 1);
    IFirst* first = nullptr;
    ASSERT_EQ(persist->QueryInterface(IFirst::kIID, reinterpret_cast<void**>(&first)), S_OK);
    EXPECT_EQ(first->First(), 1);
    EXPECT_EQ(outer->RefCount(), 2) << "a reference to the inner interface must count on the outer object";
    // Back to the outer object from the inner interface.
    IPersist* again = nullptr;
    // Inner has no IPersist, so this succeeds because its interface sends queries to the outer
    // object. The count is now 3, and the releases below take it to 2, 1 and 0.
    ASSERT_EQ(first->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, persist);
    EXPECT_EQ(again->Release(), 2u);
    EXPECT_EQ(first->Release(), 1u);
    EXPECT_EQ(persist->Release(), 0u); // frees outer and inner
}

struct CreateCase {
    const char* what;
    CLSID clsid;
    bool withOuter;
    IID iid;
    HRESULT expected;
};

TEST_F(ClassTableTest, CreationFailuresTellWhy)
{
    const CreateCase cases[] = {
        {"not registered", CLSID_Missing, false, IFirst::kIID, REGDB_E_CLASSNOTREG},
        {"switched off", CLSID_Off, false, IFirst::kIID, REGDB_E_CLASSNOTREG},
        {"aggregation asks for another interface", CLSID_Inner, true, IFirst::kIID, CLASS_E_NOAGGREGATION},
        {"creator reports failure", CLSID_Broken, false, IFirst::kIID, E_OUTOFMEMORY},
        {"interface missing", CLSID_Inner, false, IID_IPersist, E_NOINTERFACE},
    };
    // Lives on the stack, so its count must not be raised and released back to zero, which would
    // delete it. The one case that passes it expects a refusal.
    Inner dummyOuter(nullptr);
    for (const auto& c : cases) {
        void* p = reinterpret_cast<void*>(0x1);
        // Inner has an IUnknown base through each interface, so a direct cast would be ambiguous;
        // going through IFirst names one.
        IUnknown* outer = c.withOuter ? static_cast<IUnknown*>(static_cast<IFirst*>(&dummyOuter)) : nullptr;
        EXPECT_EQ(CoCreateInstance(c.clsid, outer, CLSCTX_INPROC_SERVER, c.iid, &p), c.expected) << c.what;
        EXPECT_EQ(p, nullptr) << c.what;
    }
    EXPECT_FALSE(IsClassAvailable(CLSID_Off));
    EXPECT_TRUE(IsClassAvailable(CLSID_Inner));
}

TEST_F(ClassTableTest, ClassObjectsCreateInstances)
{
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_Inner, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    ComPtr<ISecond> second;
    ASSERT_EQ(factory->CreateInstance(nullptr, ISecond::kIID, reinterpret_cast<void**>(&second)), S_OK);
    EXPECT_EQ(second->Second(), 2);
    EXPECT_EQ(CoGetClassObject(CLSID_Missing, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              REGDB_E_CLASSNOTREG);
}

TEST(TaskMemory, AllocatesAndFreesBlocks)
{
    void* block = CoTaskMemAlloc(88);
    ASSERT_NE(block, nullptr);
    block = CoTaskMemRealloc(block, 112);
    ASSERT_NE(block, nullptr);
    CoTaskMemFree(block);
    CoTaskMemFree(nullptr);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // S_FALSE is a success code for a repeated call, so it needs its own CoUninitialize too. The
    // S_OK before it holds only if no earlier initialisation is still open.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    CoUninitialize();
}
