#pragma once
// The Windows Media Format runtime's faces that the engine and the WM ASF Writer use: the
// profile manager, profiles, stream configurations with their media properties and property
// vaults, mutual exclusions, and the codec catalogue (IWMCodecInfo, 2 and 3).
//
// The runtime itself is the module "wmvcore.dll" of the system folder (built by this project,
// see Runtime.h); programs reach it only through its exported WMCreateProfileManager, so a
// machine without it has no Windows Media formats.
//
// Contract
// - Interfaces follow platform/com: counted, QueryInterface for the others an object has.
// - Media types are WM_MEDIA_TYPE (the DirectShow layout). GetMediaType(type, size) with a null
//   type sets *size to the bytes needed (the record followed by its format block); with a
//   buffer of that size it fills the record and the block, and pbFormat points into the
//   buffer. SetMediaType copies the record and its block.
// - Texts are UTF-8 std::string (names, connection names, codec names and descriptions).
// - Property vault and enumeration-setting values are (type, bytes, size): WMT_TYPE_DWORD and
//   WMT_TYPE_BOOL are 4 bytes. A property that was never set answers NS_E_UNSUPPORTED_PROPERTY.
// - Objects may be used from any one thread at a time.
#include "platform/com/Unknown.h"
#include "platform/dshow/Guids.h"
#include "platform/dshow/Types.h"

#include <string>

namespace platform::wmf {

using namespace platform::com;
using WM_MEDIA_TYPE = platform::dshow::AM_MEDIA_TYPE;

inline constexpr GUID WMMEDIATYPE_Video = platform::dshow::MEDIATYPE_Video;
inline constexpr GUID WMMEDIATYPE_Audio = platform::dshow::MEDIATYPE_Audio;
inline constexpr GUID WMMEDIATYPE_Script = FourCCMap(0x73636D64); // 'dmcs'
inline constexpr GUID WMFORMAT_VideoInfo = platform::dshow::FORMAT_VideoInfo;
inline constexpr GUID WMFORMAT_WaveFormatEx = platform::dshow::FORMAT_WaveFormatEx;
inline constexpr GUID WMFORMAT_Script = MakeGuid("5C8510F2-DEBE-4CA7-BBA5-F07A104F8DFF");
inline constexpr GUID WMSCRIPTTYPE_TwoStrings = MakeGuid("82F38A70-C29F-11D1-97AD-00A0C95EA850");
inline constexpr GUID CLSID_WMMUTEX_Bitrate = MakeGuid("D6E22A01-35DA-11D1-9034-00A0C90349BE");

inline constexpr DWORD WMT_VER_9_0 = 0x00090000;

inline constexpr HRESULT NS_E_AUDIO_CODEC_NOT_INSTALLED = MakeHResult(0xC00D0BBF);
inline constexpr HRESULT NS_E_VIDEO_CODEC_NOT_INSTALLED = MakeHResult(0xC00D0BC0);
inline constexpr HRESULT NS_E_UNSUPPORTED_PROPERTY = MakeHResult(0xC00D0BD5);
inline constexpr HRESULT NS_E_INVALID_STREAM = MakeHResult(0xC00D002B);

enum WMT_ATTR_DATATYPE : int32_t {
    WMT_TYPE_DWORD = 0,
    WMT_TYPE_STRING = 1,
    WMT_TYPE_BINARY = 2,
    WMT_TYPE_BOOL = 3,
    WMT_TYPE_QWORD = 4,
    WMT_TYPE_WORD = 5,
    WMT_TYPE_GUID = 6,
};

// Property and enumeration-setting names.
inline constexpr const char* g_wszVBREnabled = "_VBRENABLED";
inline constexpr const char* g_wszNumPasses = "_PASSESUSED";
inline constexpr const char* g_wszVBRBitrateMax = "_RMAX";
inline constexpr const char* g_wszVBRBufferWindowMax = "_BMAX";
inline constexpr const char* g_wszVBRQuality = "_VBRQUALITY";
inline constexpr const char* g_wszAverageBitrate = "_RAVG";
inline constexpr const char* g_wszAspectRatioX = "AspectRatioX";
inline constexpr const char* g_wszAspectRatioY = "AspectRatioY";

#define ZORVAN_WM_INTERFACE_END(Name) \
protected:                            \
    ~Name() = default;

struct IWMMediaProps : IUnknown {
    static constexpr IID kIID = MakeGuid("96406BCE-2B2B-11D3-B36B-00C04F6108FF");
    virtual HRESULT GetType(GUID* type) = 0;
    virtual HRESULT GetMediaType(WM_MEDIA_TYPE* type, DWORD* size) = 0;
    virtual HRESULT SetMediaType(const WM_MEDIA_TYPE* type) = 0;
    ZORVAN_WM_INTERFACE_END(IWMMediaProps)
};

struct IWMVideoMediaProps : IWMMediaProps {
    static constexpr IID kIID = MakeGuid("96406BCF-2B2B-11D3-B36B-00C04F6108FF");
    virtual HRESULT GetMaxKeyFrameSpacing(LONGLONG* spacing) = 0; // 100 ns
    virtual HRESULT SetMaxKeyFrameSpacing(LONGLONG spacing) = 0;
    virtual HRESULT GetQuality(DWORD* quality) = 0;               // 0..100
    virtual HRESULT SetQuality(DWORD quality) = 0;
    ZORVAN_WM_INTERFACE_END(IWMVideoMediaProps)
};

struct IWMPropertyVault : IUnknown {
    static constexpr IID kIID = MakeGuid("72995A79-5090-42A4-9C8C-D9D0B6D34BE5");
    virtual HRESULT GetPropertyCount(DWORD* count) = 0;
    virtual HRESULT GetPropertyByName(const char* name, WMT_ATTR_DATATYPE* type, BYTE* value, DWORD* size) = 0;
    virtual HRESULT SetProperty(const char* name, WMT_ATTR_DATATYPE type, const BYTE* value, DWORD size) = 0;
    virtual HRESULT Clear() = 0;
    ZORVAN_WM_INTERFACE_END(IWMPropertyVault)
};

struct IWMStreamConfig : IUnknown {
    static constexpr IID kIID = MakeGuid("96406BDC-2B2B-11D3-B36B-00C04F6108FF");
    virtual HRESULT GetStreamType(GUID* type) = 0;
    virtual HRESULT GetStreamNumber(WORD* number) = 0;
    virtual HRESULT SetStreamNumber(WORD number) = 0;
    virtual HRESULT GetStreamName(std::string* name) = 0;
    virtual HRESULT SetStreamName(const char* name) = 0;
    virtual HRESULT GetConnectionName(std::string* name) = 0;
    virtual HRESULT SetConnectionName(const char* name) = 0;
    virtual HRESULT GetBitrate(DWORD* bitRate) = 0;
    virtual HRESULT SetBitrate(DWORD bitRate) = 0;
    virtual HRESULT GetBufferWindow(DWORD* milliseconds) = 0;
    virtual HRESULT SetBufferWindow(DWORD milliseconds) = 0;
    ZORVAN_WM_INTERFACE_END(IWMStreamConfig)
};

struct IWMMutualExclusion : IUnknown {
    static constexpr IID kIID = MakeGuid("96406BDE-2B2B-11D3-B36B-00C04F6108FF");
    virtual HRESULT GetType(GUID* type) = 0;
    virtual HRESULT SetType(REFGUID type) = 0;
    virtual HRESULT GetStreams(WORD* numbers, WORD* count) = 0;
    virtual HRESULT AddStream(WORD number) = 0;
    virtual HRESULT RemoveStream(WORD number) = 0;
    ZORVAN_WM_INTERFACE_END(IWMMutualExclusion)
};

struct IWMProfile : IUnknown {
    static constexpr IID kIID = MakeGuid("96406BDB-2B2B-11D3-B36B-00C04F6108FF");
    virtual HRESULT GetVersion(DWORD* version) = 0;
    virtual HRESULT GetName(std::string* name) = 0;
    virtual HRESULT SetName(const char* name) = 0;
    virtual HRESULT GetStreamCount(DWORD* count) = 0;
    // The stream's configuration as it is in the profile (a copy: change it and
    // ReconfigStream to change the profile).
    virtual HRESULT GetStream(DWORD index, IWMStreamConfig** config) = 0;
    virtual HRESULT GetStreamByNumber(WORD number, IWMStreamConfig** config) = 0;
    virtual HRESULT RemoveStreamByNumber(WORD number) = 0;
    // Copies the configuration into the profile: later changes to `config` do not reach it.
    // NS_E_INVALID_STREAM for a stream number 0, above 127 or already in the profile.
    virtual HRESULT AddStream(IWMStreamConfig* config) = 0;
    virtual HRESULT ReconfigStream(IWMStreamConfig* config) = 0;
    virtual HRESULT CreateNewStream(REFGUID type, IWMStreamConfig** config) = 0;
    virtual HRESULT GetMutualExclusionCount(DWORD* count) = 0;
    virtual HRESULT GetMutualExclusion(DWORD index, IWMMutualExclusion** exclusion) = 0;
    virtual HRESULT AddMutualExclusion(IWMMutualExclusion* exclusion) = 0;
    virtual HRESULT CreateNewMutualExclusion(IWMMutualExclusion** exclusion) = 0;
    ZORVAN_WM_INTERFACE_END(IWMProfile)
};

struct IWMProfileManager : IUnknown {
    static constexpr IID kIID = MakeGuid("D16679F2-6CA0-472D-8D31-2F5D55AEE155");
    virtual HRESULT CreateEmptyProfile(DWORD version, IWMProfile** profile) = 0;
    ZORVAN_WM_INTERFACE_END(IWMProfileManager)
};

struct IWMCodecInfo : IUnknown {
    static constexpr IID kIID = MakeGuid("A970F41E-34DE-4A98-B3BA-E4B3CA7528F0");
    virtual HRESULT GetCodecInfoCount(REFGUID type, DWORD* count) = 0;
    // Under the codec's current enumeration settings (IWMCodecInfo3).
    virtual HRESULT GetCodecFormatCount(REFGUID type, DWORD codec, DWORD* count) = 0;
    virtual HRESULT GetCodecFormat(REFGUID type, DWORD codec, DWORD format, IWMStreamConfig** config) = 0;
    ZORVAN_WM_INTERFACE_END(IWMCodecInfo)
};

struct IWMCodecInfo2 : IWMCodecInfo {
    static constexpr IID kIID = MakeGuid("AA65E273-B686-4056-91EC-DD768D4DF710");
    virtual HRESULT GetCodecName(REFGUID type, DWORD codec, std::string* name) = 0;
    virtual HRESULT GetCodecFormatDesc(REFGUID type, DWORD codec, DWORD format, IWMStreamConfig** config,
                                       std::string* description) = 0;
    ZORVAN_WM_INTERFACE_END(IWMCodecInfo2)
};

struct IWMCodecInfo3 : IWMCodecInfo2 {
    static constexpr IID kIID = MakeGuid("7E51F487-4D93-4F98-8AB4-27D0565ADC51");
    virtual HRESULT GetCodecEnumerationSetting(REFGUID type, DWORD codec, const char* name, WMT_ATTR_DATATYPE* valueType,
                                               BYTE* value, DWORD* size) = 0;
    // "_VBRENABLED" (BOOL) and "_PASSESUSED" (DWORD 1 or 2) choose which formats a codec lists.
    // A codec without a variable mode refuses "_VBRENABLED" true with NS_E_UNSUPPORTED_PROPERTY.
    virtual HRESULT SetCodecEnumerationSetting(REFGUID type, DWORD codec, const char* name, WMT_ATTR_DATATYPE valueType,
                                               const BYTE* value, DWORD size) = 0;
    ZORVAN_WM_INTERFACE_END(IWMCodecInfo3)
};

#undef ZORVAN_WM_INTERFACE_END

inline constexpr IID IID_IWMMediaProps = IWMMediaProps::kIID;
inline constexpr IID IID_IWMVideoMediaProps = IWMVideoMediaProps::kIID;
inline constexpr IID IID_IWMPropertyVault = IWMPropertyVault::kIID;
inline constexpr IID IID_IWMStreamConfig = IWMStreamConfig::kIID;
inline constexpr IID IID_IWMMutualExclusion = IWMMutualExclusion::kIID;
inline constexpr IID IID_IWMProfile = IWMProfile::kIID;
inline constexpr IID IID_IWMProfileManager = IWMProfileManager::kIID;
inline constexpr IID IID_IWMCodecInfo = IWMCodecInfo::kIID;
inline constexpr IID IID_IWMCodecInfo2 = IWMCodecInfo2::kIID;
inline constexpr IID IID_IWMCodecInfo3 = IWMCodecInfo3::kIID;

// The module's exports (C linkage, looked up by name).
using WMCreateProfileManagerFn = HRESULT (*)(void** manager);   // an IWMProfileManager*

// Reads a DWORD or BOOL property; false when it is absent or of another size.
inline bool ReadVaultDword(IWMPropertyVault* vault, const char* name, DWORD* value)
{
    WMT_ATTR_DATATYPE type = WMT_TYPE_DWORD;
    DWORD size = sizeof(DWORD);
    DWORD v = 0;
    if (!vault || FAILED(vault->GetPropertyByName(name, &type, reinterpret_cast<BYTE*>(&v), &size)) ||
        size != sizeof(DWORD))
        return false;
    *value = v;
    return true;
}

} // namespace platform::wmf
