#pragma once
// The video mixing renderers' control faces (the 7 and the 9 families): rendering mode,
// windowless control and monitor choice. The renderers themselves are installed filters
// (platform/dshow/ffmpeg) that hand their pictures to a frame sink; these interfaces are what
// the editor configures them through.
//
// Contract (in addition to the one of Interfaces.h)
// - Only the windowless mode exists: SetRenderingMode(VMRMode_Windowless) succeeds once,
//   before the input is connected; the windowed and renderless modes answer E_NOTIMPL, other
//   values E_INVALIDARG. The windowless control is offered (QueryInterface) only once the mode
//   is windowless.
// - The windowless control keeps what it is given: the clipping window (a window record of the
//   caller's, borrowed until another is set or the renderer goes), the aspect-ratio mode and the
//   source and destination rectangles. SetVideoPosition takes either rectangle as null to keep
//   it; a source rectangle must lie inside the native video. Until a source rectangle is set
//   the source is the whole video once the input is connected (empty before).
// - GetNativeVideoSize answers the connected picture's size and its picture aspect ratio
//   (VFW_E_NOT_CONNECTED before); GetMaxIdealVideoSize the chosen monitor's size.
// - RepaintVideo hands the last presented picture to the frame sink again, on the caller's
//   thread; without one it fills the destination black in the caller's paint. DisplayModeChanged
//   re-reads the monitor record and repaints the same way (into no paint).
// - GetAvailableMonitors with a null array answers only the count; with an array it fills at
//   most `max` records. There is one monitor (platform::win::GetMonitorInfo), device 0, whose
//   GUID record is the default device's (pGUID null).
// - Calls come from the thread that owns the graph; the picture kept for repaints is shared with
//   the streaming thread under the renderer's own lock.
#include "platform/dshow/Interfaces.h"
#include "platform/win/Window.h"

#include <string>

namespace platform::dshow {

using platform::win::HDC;
using platform::win::HWND;

enum VMRMode : DWORD { VMRMode_Windowed = 1, VMRMode_Windowless = 2, VMRMode_Renderless = 4 };
enum VMR9Mode : DWORD { VMR9Mode_Windowed = 1, VMR9Mode_Windowless = 2, VMR9Mode_Renderless = 4 };

inline constexpr DWORD VMR_ARMODE_NONE = 0;
inline constexpr DWORD VMR_ARMODE_LETTER_BOX = 1;

inline constexpr DWORD MONITORINFOF_PRIMARY = 1;

// A display device as the 7 family names it: pGUID null is the default device.
struct VMRGUID {
    const GUID* pGUID = nullptr;
    GUID guid{};
};

struct VMRMONITORINFO {
    VMRGUID guid;
    RECT rcMonitor;
    DWORD dwFlags = 0;
    std::string szDevice;
    std::string szDescription;
};

struct VMR9MonitorInfo {
    UINT uDevID = 0;
    RECT rcMonitor;
    DWORD dwFlags = 0;
    std::string szDevice;
    std::string szDescription;
};

#define ZORVAN_VMR_INTERFACE_END(Name) \
protected:                             \
    ~Name() = default;

struct IVMRFilterConfig : IUnknown {
    static constexpr IID kIID = MakeGuid("9E5530C5-7034-48B4-BB46-0B8A6EFC8E36");
    virtual HRESULT SetRenderingMode(DWORD mode) = 0;
    virtual HRESULT GetRenderingMode(DWORD* mode) = 0;
    ZORVAN_VMR_INTERFACE_END(IVMRFilterConfig)
};

struct IVMRFilterConfig9 : IUnknown {
    static constexpr IID kIID = MakeGuid("5A804648-4F66-4867-9C43-4F5C822CF1B8");
    virtual HRESULT SetRenderingMode(DWORD mode) = 0;
    virtual HRESULT GetRenderingMode(DWORD* mode) = 0;
    ZORVAN_VMR_INTERFACE_END(IVMRFilterConfig9)
};

// The windowless control; the 9 family has the same operations under its own IID.
struct IVMRWindowlessControlBase : IUnknown {
    // Any pointer may be null (that value is not wanted).
    virtual HRESULT GetNativeVideoSize(LONG* width, LONG* height, LONG* arWidth, LONG* arHeight) = 0;
    virtual HRESULT GetMaxIdealVideoSize(LONG* width, LONG* height) = 0;
    virtual HRESULT SetVideoPosition(const RECT* source, const RECT* destination) = 0;
    virtual HRESULT GetVideoPosition(RECT* source, RECT* destination) = 0;
    virtual HRESULT GetAspectRatioMode(DWORD* mode) = 0;
    virtual HRESULT SetAspectRatioMode(DWORD mode) = 0;
    virtual HRESULT SetVideoClippingWindow(HWND window) = 0;
    virtual HRESULT RepaintVideo(HWND window, HDC dc) = 0;
    virtual HRESULT DisplayModeChanged() = 0;
    ZORVAN_VMR_INTERFACE_END(IVMRWindowlessControlBase)
};

struct IVMRWindowlessControl : IVMRWindowlessControlBase {
    static constexpr IID kIID = MakeGuid("0EB1088C-4DCD-46F0-878F-39DAE86A51B7");
    ZORVAN_VMR_INTERFACE_END(IVMRWindowlessControl)
};

struct IVMRWindowlessControl9 : IVMRWindowlessControlBase {
    static constexpr IID kIID = MakeGuid("8F537D09-F85E-4414-B23B-502E54C79927");
    ZORVAN_VMR_INTERFACE_END(IVMRWindowlessControl9)
};

struct IVMRMonitorConfig : IUnknown {
    static constexpr IID kIID = MakeGuid("9CF0B1B6-FBAA-4B7F-88CF-CF1F130A0DCE");
    virtual HRESULT SetMonitor(const VMRGUID* guid) = 0;
    virtual HRESULT GetMonitor(VMRGUID* guid) = 0;
    virtual HRESULT GetAvailableMonitors(VMRMONITORINFO* info, DWORD max, DWORD* count) = 0;
    ZORVAN_VMR_INTERFACE_END(IVMRMonitorConfig)
};

struct IVMRMonitorConfig9 : IUnknown {
    static constexpr IID kIID = MakeGuid("46C2E457-8BA0-4EEF-B80B-0680F0978749");
    virtual HRESULT SetMonitor(UINT device) = 0;
    virtual HRESULT GetMonitor(UINT* device) = 0;
    virtual HRESULT GetAvailableMonitors(VMR9MonitorInfo* info, DWORD max, DWORD* count) = 0;
    ZORVAN_VMR_INTERFACE_END(IVMRMonitorConfig9)
};

#undef ZORVAN_VMR_INTERFACE_END

inline constexpr IID IID_IVMRFilterConfig = IVMRFilterConfig::kIID;
inline constexpr IID IID_IVMRFilterConfig9 = IVMRFilterConfig9::kIID;
inline constexpr IID IID_IVMRWindowlessControl = IVMRWindowlessControl::kIID;
inline constexpr IID IID_IVMRWindowlessControl9 = IVMRWindowlessControl9::kIID;
inline constexpr IID IID_IVMRMonitorConfig = IVMRMonitorConfig::kIID;
inline constexpr IID IID_IVMRMonitorConfig9 = IVMRMonitorConfig9::kIID;

} // namespace platform::dshow
