#pragma once
// The RealMedia producer library's object family, as the engine's writer and codec enumeration
// call it: the job factory, property bags, object lists, the plug-in enumerator and its search,
// and the objects of an encoding job. The library (<program folder>/RealMedia/tools/encsession.so)
// is our own stand-in; both sides are built from this header.
//
// Contract
// - Interfaces are abstract structs over platform::com::IUnknown with their methods in the
//   order the library's callers know them by; each names its id as kIID. Every call returns an
//   HRESULT: 0 or more is success.
// - Objects are counted: whatever a call hands out carries a reference the caller releases.
// - Texts are UTF-8 (the ANSI code page of this build), copied by the callee.
#include "platform/com/Unknown.h"

#include <cstdint>

namespace platform::realmedia {

using platform::com::HRESULT;
using platform::com::IUnknown;
using platform::com::MakeGuid;
using platform::com::REFIID;
using platform::com::ULONG;

// A bag of named values: strings, unsigned numbers, booleans, doubles and objects. A name holds
// one value of one kind; Get of a missing name or of another kind fails (E_FAIL).
struct IHXTPropertyBag : IUnknown {
    static constexpr auto kIID = MakeGuid("4C959CF0-35F9-40F2-84DD-091537702C34");
    virtual HRESULT SetString(const char* name, const char* value) = 0;
    // The text stays valid while the bag lives and the name is not set again.
    virtual HRESULT GetString(const char* name, const char** value) = 0;
    virtual HRESULT SetUint(const char* name, uint32_t value) = 0;
    virtual HRESULT GetUint(const char* name, uint32_t* value) = 0;
    virtual HRESULT SetBool(const char* name, bool value) = 0;
    virtual HRESULT GetBool(const char* name, bool* value) = 0;
    virtual HRESULT SetDouble(const char* name, double value) = 0;
    virtual HRESULT GetDouble(const char* name, double* value) = 0;
    virtual HRESULT SetUnknown(const char* name, IUnknown* value) = 0;
    virtual HRESULT GetUnknown(const char* name, IUnknown** value) = 0;

protected:
    ~IHXTPropertyBag() = default;
};

// A list of objects: its count and an item by index.
struct IHXTUnknownList : IUnknown {
    static constexpr auto kIID = MakeGuid("5C1E7E01-3A8B-4F60-9D2E-81B4C6A0F3D5");
    virtual uint32_t GetCount() = 0;
    virtual HRESULT GetAt(uint32_t index, IUnknown** item) = 0;

protected:
    ~IHXTUnknownList() = default;
};

// The job factory: create makes an object by interface id; build makes one from a bag.
struct IHXTJobFactory : IUnknown {
    static constexpr auto kIID = MakeGuid("5C1E7E02-3A8B-4F60-9D2E-81B4C6A0F3D5");
    virtual HRESULT CreateInstance(REFIID iid, IUnknown** object) = 0;
    virtual HRESULT BuildInstance(REFIID iid, IHXTPropertyBag* properties, IUnknown** object) = 0;

protected:
    ~IHXTJobFactory() = default;
};

// The plug-in enumerator (made by create); the engine asks it for its search interface.
struct IHXTPluginEnumerator : IUnknown {
    static constexpr auto kIID = MakeGuid("5FB23733-B6CD-4A9F-A1C4-FE624CCE6A56");

protected:
    ~IHXTPluginEnumerator() = default;
};

// The codec plug-ins whose properties hold every value of the query bag, as a list of bags.
struct IHXTPluginSearch : IUnknown {
    static constexpr auto kIID = MakeGuid("71FBEBC2-D36B-4765-8BBB-B3875408FB31");
    virtual HRESULT GetPluginList(IHXTPropertyBag* query, IHXTUnknownList** list) = 0;

protected:
    ~IHXTPluginSearch() = default;
};

// ---------------------------------------------------------------------------------------
// An encoding job and its parts. A job has one output profile (a file destination and the
// audiences), one media-sink input whose named pins take samples, and an event manager.

// Events a job sends its sinks (HandleEvent's first value).
inline constexpr uint32_t kEventJobStarted = 0;
inline constexpr uint32_t kEventJobFinished = 1;
inline constexpr uint32_t kEventPassEnded = 4;
inline constexpr uint32_t kEventOutputFile = 122;   // the object is a bag with "filename"
inline constexpr uint32_t kEventStatusText = 229;

// Log codes that mean the job cannot go on: the encoder failed, the destination failed.
inline constexpr uint32_t kLogEncoderFailed = 0xFF00;
inline constexpr uint32_t kLogDestinationFailed = 0xFF02;

// Sample flags: the last sample of a pin (empty).
inline constexpr uint32_t kSampleEndOfStream = 4;

// Pin formats the library takes: 16-bit signed interleaved audio; 32-bit pixels, bytes B G R X,
// rows top to bottom with the stride the sample's size gives; or planar 4:2:0 (I420): the luma
// plane, then the U and V planes of half the width and height (rounded up), each row exactly its
// width, top to bottom. I420 is what the codecs take: a picture of the codec's size is coded as
// it comes.
inline constexpr uint32_t kSampleFormatS16 = 1032;
inline constexpr uint32_t kColorFormatBGRX = 3;
inline constexpr uint32_t kColorFormatI420 = 4;

struct IHXTMediaSample : IUnknown {
    static constexpr auto kIID = MakeGuid("5C1E7E03-3A8B-4F60-9D2E-81B4C6A0F3D5");
    virtual HRESULT GetDataStartForWriting(void** data) = 0;
    virtual uint32_t GetDataSize() = 0;
    // Milliseconds.
    virtual HRESULT SetTime(int64_t start, int64_t end) = 0;
    virtual HRESULT SetSampleFlags(uint32_t flags) = 0;

protected:
    ~IHXTMediaSample() = default;
};

struct IHXTSampleAllocator : IUnknown {
    static constexpr auto kIID = MakeGuid("9F381347-2A99-4893-B0D6-85B1DEA29B5E");
    virtual HRESULT GetMediaSample(uint32_t size, IHXTMediaSample** sample) = 0;

protected:
    ~IHXTSampleAllocator() = default;
};

// Our allocator's second face (asked of it with QueryInterface): a sample over `size` bytes of the
// caller's at `data`, which stay the caller's. They are read while the sample is written to a pin
// and not after (the pin's encoder takes a picture in as it is handed over), so a picture goes
// in without a copy; the sample cannot be written through (GetDataStartForWriting fails).
struct IHXTBorrowingAllocator : IUnknown {
    static constexpr auto kIID = MakeGuid("8272B0A1-3FA5-4624-92C8-B019C8F476DD");
    virtual HRESULT GetMediaSampleOver(const uint8_t* data, uint32_t size, IHXTMediaSample** sample) = 0;

protected:
    ~IHXTBorrowingAllocator() = default;
};

// A pin's sample interface: configured once, then given samples in time order.
struct IHXTMediaSink : IUnknown {
    static constexpr auto kIID = MakeGuid("4AEAA9E4-0F44-4F5C-BD45-8246614D0C70");
    virtual HRESULT Configure(uint32_t mode) = 0;
    virtual HRESULT WriteSample(IHXTMediaSample* sample) = 0;

protected:
    ~IHXTMediaSink() = default;
};

struct IHXTAudioPinFormat : IUnknown {
    static constexpr auto kIID = MakeGuid("C470BF41-B24B-4006-97AA-E7DDCA632AEE");
    virtual HRESULT SetSampleRate(uint32_t rate) = 0;
    virtual HRESULT SetSampleFormat(uint32_t format) = 0;
    // The channel mask (4 mono, 3 stereo, 51/263 four, 55 five, 63 six channels).
    virtual HRESULT SetChannelFormat(uint32_t mask) = 0;

protected:
    ~IHXTAudioPinFormat() = default;
};

struct IHXTVideoPinFormat : IUnknown {
    static constexpr auto kIID = MakeGuid("DD001A92-18CF-410C-91B6-241E74A4F509");
    virtual HRESULT SetFrameSize(uint32_t width, uint32_t height) = 0;
    virtual HRESULT SetColorFormat(uint32_t format) = 0;
    virtual HRESULT SetFrameRate(double framesPerSecond) = 0;

protected:
    ~IHXTVideoPinFormat() = default;
};

// The media-sink input: its pins by name ("videoInputPin", "audioInputPin").
struct IHXTInput : IUnknown {
    static constexpr auto kIID = MakeGuid("8EF8B674-85AA-428A-BDAD-125529E74702");
    virtual HRESULT GetInputPin(const char* name, IUnknown** pin) = 0;

protected:
    ~IHXTInput() = default;
};

struct IHXTDestination : IUnknown {
    static constexpr auto kIID = MakeGuid("B09208E7-A692-4ACF-9E59-7464D7D53489");

protected:
    ~IHXTDestination() = default;
};

struct IHXTAudienceStream : IUnknown {
    static constexpr auto kIID = MakeGuid("2BAAECD2-7482-11D5-96E7-00D0B7068A6E");

protected:
    ~IHXTAudienceStream() = default;
};

struct IHXTAudience : IUnknown {
    static constexpr auto kIID = MakeGuid("DBE83632-6FED-11D5-96E7-00D0B7068A6E");
    virtual HRESULT AddStream(IHXTAudienceStream* stream) = 0;

protected:
    ~IHXTAudience() = default;
};

struct IHXTAudienceHolder : IUnknown {
    static constexpr auto kIID = MakeGuid("5C1E7E04-3A8B-4F60-9D2E-81B4C6A0F3D5");
    virtual HRESULT AddAudience(IHXTAudience* audience) = 0;

protected:
    ~IHXTAudienceHolder() = default;
};

struct IHXTOutputProfile : IUnknown {
    static constexpr auto kIID = MakeGuid("27F7E0E3-6FD2-11D5-96E7-00D0B7068A6E");
    virtual HRESULT AddDestination(IHXTDestination* destination) = 0;
    virtual HRESULT GetAudienceHolder(IHXTAudienceHolder** holder) = 0;

protected:
    ~IHXTOutputProfile() = default;
};

struct IHXTEventSink : IUnknown {
    static constexpr auto kIID = MakeGuid("7D8D5E8D-9A0D-459A-B9C8-739B9FEEA82F");
    virtual HRESULT HandleEvent(uint32_t event, uint32_t value, const char* text, IUnknown* object) = 0;

protected:
    ~IHXTEventSink() = default;
};

struct IHXTEventManager : IUnknown {
    static constexpr auto kIID = MakeGuid("5C1E7E05-3A8B-4F60-9D2E-81B4C6A0F3D5");
    virtual HRESULT Subscribe(IHXTEventSink* sink) = 0;
    virtual HRESULT Unsubscribe(IHXTEventSink* sink) = 0;

protected:
    ~IHXTEventManager() = default;
};

struct IHXTEncodingJob : IUnknown {
    static constexpr auto kIID = MakeGuid("06ADF590-64C6-48FC-A5FB-DA1AB6FB45F4");
    virtual HRESULT AddOutputProfile(IHXTOutputProfile* profile) = 0;
    virtual HRESULT GetOutputProfile(uint32_t index, IHXTOutputProfile** profile) = 0;
    virtual HRESULT AddInput(IHXTInput* input) = 0;
    virtual HRESULT StartEncoding() = 0;
    virtual HRESULT GetEventManager(IHXTEventManager** manager) = 0;
    // "enableTwoPass".
    virtual HRESULT SetBool(const char* name, bool value) = 0;

protected:
    ~IHXTEncodingJob() = default;
};

struct IHXTLogObserver : IUnknown {
    static constexpr auto kIID = MakeGuid("EA6ABCF4-66EB-11D4-931A-00D0B749DE42");
    virtual HRESULT OnEndService() = 0;
    virtual HRESULT OnLogMessage(uint32_t nameSpace, uint32_t code, uint32_t areaCode, uint32_t areaText,
                                 uint32_t timeStamp, uint32_t message, const char* text, const char* helpUrl) = 0;

protected:
    ~IHXTLogObserver() = default;
};

struct IHXTLogObserverManager : IUnknown {
    static constexpr auto kIID = MakeGuid("5C1E7E06-3A8B-4F60-9D2E-81B4C6A0F3D5");
    virtual HRESULT Subscribe(IHXTLogObserver* observer, const char* filter, uint32_t first, uint32_t second) = 0;
    virtual HRESULT Unsubscribe(IHXTLogObserver* observer) = 0;

protected:
    ~IHXTLogObserverManager() = default;
};

struct IHXTLogSystem : IUnknown {
    static constexpr auto kIID = MakeGuid("E50F7E51-4640-11D5-935B-00D0B749DE42");
    // An absolute folder.
    virtual HRESULT SetLogFolder(const char* folder) = 0;
    virtual HRESULT GetObserverManager(IHXTLogObserverManager** manager) = 0;

protected:
    ~IHXTLogSystem() = default;
};

// The answer of DllGetVersion (cbSize set by the caller).
struct RMDllVersionInfo {
    uint32_t cbSize = sizeof(RMDllVersionInfo);
    uint32_t dwMajorVersion = 0;
    uint32_t dwMinorVersion = 0;
    uint32_t dwBuildNumber = 0;
    uint32_t dwPlatformID = 0;
};

// Entry points of the producer library.
using DllGetVersionFn = HRESULT (*)(RMDllVersionInfo* info);
// One block of NUL-terminated "key=value" entries ended by an empty entry.
using SetDLLAccessPathFn = HRESULT (*)(const char* block);
using HXTCreateJobFactoryFn = HRESULT (*)(IHXTJobFactory** factory);

} // namespace platform::realmedia
