// The stand-in RealMedia producer library (encsession.so): the access-path set-up, the job
// factory with its property bags, the codec plug-in search and the encoding job's objects.
#include "platform/realmedia/ProducerCodecs.h"
#include "platform/realmedia/ProducerInterfaces.h"
#include "platform/realmedia/ProducerJob.h"
#include "platform/realmedia/PropertyBag.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

// C linkage keeps the names unmangled, so a host that loads the library at run time can look them
// up; default visibility exports them even when the build hides symbols.
#define RM_EXPORT extern "C" __attribute__((visibility("default")))

namespace platform::realmedia {
namespace {

using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_OUTOFMEMORY;
using com::S_OK;

// The folders SetDLLAccessPath named; the job factory is made only once they are known.
std::mutex g_accessLock;
// Guarded by g_accessLock and replaced as a whole, so a reader sees either the former set or the
// new one. HXTCreateJobFactory tests only whether it is empty.
std::map<std::string, std::string> g_accessPaths;

// Each of these must appear in the block; entries under other keys are accepted and stored as
// well.
constexpr const char* kAccessKeys[] = {"DT_Plugins", "DT_Codecs", "DT_EncSDK", "DT_Common"};
// A block longer than this is not a block the engine made.
constexpr size_t kMaxAccessBlock = 2048;

// The caller owns the new bag's first reference and must release it or hand it on.
PropertyBag* NewBag() { return new PropertyBag; }

// Adds one plug-in's bag to the list (the list keeps its own reference).
void AddPlugIn(UnknownList& list, PropertyBag* item)
{
    list.Add(item);
    item->Release();
}

// Builds one bag per audio flavor and per video codec. Searchable values sit at the top level,
// while codec details go into a nested bag, which PropertyBag::Matches skips: a query can select
// by codecName but not by codecFlavor. The caller owns the returned list.
UnknownList* BuildPlugInList()
{
    auto* list = new UnknownList;
    for (const ProducerAudioFlavor& f : ProducerAudioFlavors()) {
        PropertyBag* item = NewBag();
        item->SetString("pluginType", "audioStream");
        item->SetString("pluginName", "rn-audiocodec-realaudio");
        item->SetString("codecName", f.codecName);
        PropertyBag* info = NewBag();
        info->SetUint("codecFlavor", f.flavor);
        info->SetString("CodecLongName", f.longName);
        info->SetString("AudioCodecPreferedType", "music");
        info->SetUint("audioSampleRate", f.sampleRate);
        info->SetUint("audioSampleFormat", kAudioSampleFormatS16);
        info->SetUint("audioChannelFormat", f.channelFormat);
        info->SetUint("avgBitrate", f.avgBitrate);
        // The table gives one rate per flavor, so maximum and average are the same.
        info->SetUint("maxBitrate", f.avgBitrate);
        item->SetUnknown("CodecSpecificInfo", info);
        // SetUnknown took its own reference, so after this the outer bag alone keeps the nested
        // one alive.
        info->Release();
        AddPlugIn(*list, item);
    }
    for (const ProducerVideoCodec& c : ProducerVideoCodecs()) {
        PropertyBag* item = NewBag();
        item->SetString("pluginType", "videoStream");
        item->SetString("pluginName", "rn-videocodec-realvideo");
        item->SetString("codecName", c.codecName);
        PropertyBag* info = NewBag();
        info->SetString("CodecLongName", c.longName);
        item->SetUnknown("CodecSpecificInfo", info);
        info->Release();
        AddPlugIn(*list, item);
    }
    return list;
}

class PlugInEnumerator final : public Counted<IHXTPluginEnumerator, IHXTPluginSearch> {
public:
    PlugInEnumerator() : m_all(BuildPlugInList()) {}

    // Returns a new list that the caller must release. A query {pluginType: "audioStream"} yields
    // just the audio bags, an empty query yields them all, and a query that fits nothing yields an
    // empty list with S_OK. The bags are shared with m_all, not copied, so a value changed in a
    // result shows up in later searches.
    HRESULT GetPluginList(IHXTPropertyBag* query, IHXTUnknownList** list) override
    {
        if (!query || !list)
            return E_INVALIDARG;
        *list = nullptr;
        // Only bags of this library can be compared.
        IHXTPropertyBag* q = nullptr;
        if (query->QueryInterface(IHXTPropertyBag::kIID, reinterpret_cast<void**>(&q)) < 0)
            return E_INVALIDARG;
        auto* bag = static_cast<PropertyBag*>(q);
        auto* found = new UnknownList;
        for (uint32_t i = 0; i < m_all->GetCount(); ++i) {
            IUnknown* item = nullptr;
            m_all->GetAt(i, &item);
            // The downcast holds because BuildPlugInList puts nothing but PropertyBag objects into
            // m_all.
            if (static_cast<PropertyBag*>(static_cast<IHXTPropertyBag*>(item))->Matches(*bag))
                found->Add(item);
            item->Release();
        }
        q->Release();
        *list = found;
        return S_OK;
    }

private:
    ~PlugInEnumerator() override { m_all->Release(); }
    // Built once with the enumerator and released with it; searches only read the list.
    UnknownList* m_all;
};

class JobFactory final : public Counted<IHXTJobFactory> {
public:
    HRESULT CreateInstance(REFIID iid, IUnknown** object) override
    {
        if (!object)
            return E_INVALIDARG;
        *object = nullptr;
        if (iid == IHXTPropertyBag::kIID) {
            *object = static_cast<IHXTPropertyBag*>(NewBag());
            return S_OK;
        }
        // The enumerator implements two interfaces, so the cast names the one whose IUnknown is
        // handed out.
        if (iid == IHXTPluginEnumerator::kIID) {
            *object = static_cast<IHXTPluginEnumerator*>(new PlugInEnumerator);
            return S_OK;
        }
        if (iid == IHXTEncodingJob::kIID)
            return CreateEncodingJob(object);
        if (iid == IHXTSampleAllocator::kIID)
            return CreateSampleAllocator(object);
        if (iid == IHXTLogSystem::kIID)
            return CreateLogSystem(object);
        return E_NOINTERFACE;
    }

    HRESULT BuildInstance(REFIID iid, IHXTPropertyBag* properties, IUnknown** object) override
    {
        if (!object || !properties)
            return E_INVALIDARG;
        *object = nullptr;
        return BuildJobPart(iid, properties, object);
    }
};

} // namespace
} // namespace platform::realmedia

using namespace platform::realmedia;

// The caller fills in cbSize first; a smaller structure is refused before anything is written, a
// larger one is accepted.
RM_EXPORT HRESULT DllGetVersion(RMDllVersionInfo* info)
{
    if (!info || info->cbSize < sizeof(RMDllVersionInfo))
        return platform::com::E_INVALIDARG;
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 3;
    info->dwPlatformID = 1;
    return 0;
}

// Every folder must be given, and absolutely: the library never resolves a path against the
// process's current folder.
RM_EXPORT HRESULT SetDLLAccessPath(const char* block)
{
    if (!block)
        return platform::com::E_INVALIDARG;
    std::map<std::string, std::string> paths;
    size_t used = 0;
    // The block is a run of "key=folder" strings, each ended by a null, with an empty string
    // closing the run.
    for (const char* p = block; *p; p += std::strlen(p) + 1) {
        // The bounded length comes before strchr and the loop's strlen, so an unterminated string
        // is refused before either scans it. "DT_Codecs=/opt/x" has 16 characters and adds 17 to
        // used. A total of 2047 still passes, which leaves the last of the 2048 bytes for the
        // closing null.
        const size_t length = strnlen(p, kMaxAccessBlock - used);
        used += length + 1;
        if (used >= kMaxAccessBlock)
            return platform::com::E_INVALIDARG;
        // Splits at the first '=', so a folder may itself contain one. If a key is repeated, the
        // last folder wins.
        const char* eq = std::strchr(p, '=');
        if (!eq)
            return platform::com::E_INVALIDARG;
        std::string folder(eq + 1);
        if (folder.empty() || folder[0] != '/')
            return platform::com::E_INVALIDARG;
        paths[std::string(p, eq)] = folder;
    }
    for (const char* key : kAccessKeys)
        if (!paths.count(key))
            return platform::com::E_INVALIDARG;
    // Taken only after the whole block has passed, so a refused call leaves the earlier folders in
    // force.
    std::lock_guard lock(g_accessLock);
    g_accessPaths = std::move(paths);
    return 0;
}

// Fails with E_FAIL until SetDLLAccessPath has succeeded once. The caller owns the returned
// factory.
RM_EXPORT HRESULT HXTCreateJobFactory(IHXTJobFactory** factory)
{
    if (!factory)
        return platform::com::E_INVALIDARG;
    *factory = nullptr;
    {
        std::lock_guard lock(g_accessLock);
        if (g_accessPaths.empty())
            return platform::com::E_FAIL;
    }
    *factory = new JobFactory;
    return 0;
}
