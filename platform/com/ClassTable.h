#pragma once
// The in-process class table behind CoCreateInstance, class objects, COM start-up and the
// task allocator.
//
// Contract
// - Classes live in one process-wide table: RegisterClass adds a class id with a creator
//   (and, optionally, a test that tells whether the class is installed right now). A class
//   that is not in the table, or whose installed-test says no, does not exist:
//   CoCreateInstance answers REGDB_E_CLASSNOTREG.
// - A creator returns a new object with a count of 0 (or null with its error in *phr, or
//   an object together with a failure in *phr, which is then deleted). CoCreateInstance takes
//   the first reference, asks the object for the interface and drops its own reference, so a
//   failed QueryInterface frees the object.
// - Aggregation: with an outer unknown only IID_IUnknown may be asked for
//   (CLASS_E_NOAGGREGATION otherwise); the caller receives the inner, non-delegating unknown.
// - The table is thread-safe. Creators run without the table lock held, so a creator may
//   create other classes.
// - CoInitialize and friends keep a per-thread count only; nothing in this layer needs them,
//   callers keep calling them where the Windows code did. OleRun succeeds for any object.
// - CoTaskMemAlloc/CoTaskMemFree own the memory of format blocks and other blocks that are
//   handed across interfaces; CoTaskMemFree(null) does nothing.
#include "platform/com/Unknown.h"

#include <functional>
#include <string>

namespace platform::com {

struct IClassFactory : IUnknown {
    static constexpr IID kIID = MakeGuid("00000001-0000-0000-C000-000000000046");
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};
inline constexpr IID IID_IClassFactory = IClassFactory::kIID;

using ClassCreator = std::function<CUnknown*(IUnknown* outer, HRESULT* phr)>;
using ClassInstalledTest = std::function<bool()>;

// Adds or replaces a class. `name` is for diagnostics.
void RegisterClass(REFCLSID clsid, std::string name, ClassCreator creator, ClassInstalledTest installed = {});
// Removes a class; false when it was not registered.
bool RevokeClass(REFCLSID clsid);
// True when the class is in the table and installed.
bool IsClassAvailable(REFCLSID clsid);

// Declared in Unknown.h: CoCreateInstance(clsid, outer, clsctx, riid, ppv).
// A class object (IClassFactory) for the class; REGDB_E_CLASSNOTREG when it does not exist.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* reserved, REFIID riid, void** ppv);

HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();
HRESULT OleRun(IUnknown* object);

void* CoTaskMemAlloc(size_t bytes);
void* CoTaskMemRealloc(void* block, size_t bytes);
void CoTaskMemFree(void* block);
// The usable size of a block from CoTaskMemAlloc (at least what was asked for; IMalloc's
// GetSize); 0 for null. Lets a receiver check a count a block claims against the block.
size_t CoTaskMemGetSize(const void* block);

} // namespace platform::com
