#pragma once
// The format handler of DVD titles (format id 46): so far the title's description. A title
// played in a graph around the DVD navigator is described as one video stream per camera
// angle, one audio stream per DVD audio stream (DTS excepted) and one sub-picture stream per
// DVD sub-picture stream, each with its DVD number, a readable name with the language and,
// for video and audio, a source codec id (100000 + a running number) registered with the
// engine. Two look-ups read bit rates from the navigator.
//
// Contract
// - Single thread: the thread that probes.
// - BuildTitleStreamMap describes the title as far as its steps get: a failure of the title
//   attributes, the angle count, the decoder look-up or the decoder's interlace query ends it,
//   and the streams made until then stay in the description. Bit-rate look-ups never fail it.
// - Errors are logged in category 55 with the source DSFormatDVD.
#include "engine/dshow/DSFormat.h"
#include "platform/dshow/DvdInterfaces.h"

namespace bnx {

class CDSEngine;
class CSrcFile;

class CDSFormatDVD : public CDSFormat {
public:
    CDSFormatDVD(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams);
    ~CDSFormatDVD() override;

    // Applies the selections while the graph plays: the angle (above 1), the sub-picture
    // (none: display off) and the audio stream (up to 7); a refused selection falls back to
    // the disc's menu and is only logged.
    HRESULT SetAudioAndSubtitle();
    // Plays the title from `start` (100 ns; a start 1 s before the title's stored duration, in
    // m_llDuration as 100 ns, moves 2 s before it), then applies the selections.
    HRESULT SeekDVD(int64_t start, const int64_t* stop);
    platform::dshow::IDvdControl2* GetDvdControl() const { return m_pDvdControl.Get(); }
    platform::dshow::IDvdInfo2* GetDvdInfo() const { return m_pDvdInfo.Get(); }
    // The title number of the source's DVD title record, 1 without one.
    platform::com::ULONG TitleIndex() const;

    static HRESULT BuildTitleStreamMap(platform::com::ULONG title, IGraphBuilder* graph, platform::dshow::IDvdInfo2* info,
                                       platform::dshow::IDvdControl2* control, CSrcFile* file, CDSEngine* engine);
    // The "Video" pin's MPEG-2 header bit rate of "Brennix DVD Navigator" in `graph`; the
    // place is left as it was when there is none.
    static HRESULT GetDVDBitRate(IGraphBuilder* graph, platform::com::ULONG* bitRate);
    // The navigator's current audio bit rate (its own interface).
    static HRESULT GetDVDAudioBitRate(IGraphBuilder* graph, platform::com::ULONG* bitRate);

    platform::com::ComPtr<platform::dshow::IDvdControl2> m_pDvdControl;
    platform::com::ComPtr<platform::dshow::IDvdInfo2> m_pDvdInfo;
    platform::com::ULONG m_dwSelAudio = 0xFFFFFFFF;
    platform::com::ULONG m_dwSelVideo = 1;
    platform::com::ULONG m_dwSelSub = 0xFFFFFFFF;
    // Selects the program's own navigator in ConstructDVDNav.
    static constexpr int m_DVDNavType = 1;
};

} // namespace bnx
