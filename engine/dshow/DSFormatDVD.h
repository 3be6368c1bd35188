#pragma once
// The format handler of DVD titles (format id 46). It reads one title of an unencrypted DVD
// folder through the DVD navigator instead of a file splitter.
// - Probing plays the title in a graph of its own (navigator, MPEG-2 video and audio decoders,
//   renderers) and describes it: one video stream per camera angle, one audio stream per DVD
//   audio stream (DTS excepted) and one sub-picture stream per DVD sub-picture stream, each with
//   its DVD number, a readable name with the language and, for video and audio, a source codec
//   id (100000 + a running number) registered with the engine. A source named "folder|title"
//   is split there: the folder becomes the path and the title goes to the DVD title record.
// - Reading adds the navigator to the caller's graph, decodes its pins (or transcodes the
//   video and hands out the audio as it is, for a transcoded video stream), fills the stream
//   map and selects the job's angle, audio and sub-picture stream on the navigator.
//
// Contract
// - Single thread: the thread that probes or builds the graph, later the one that seeks.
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

    // Probe mode: splits a "folder|title" path into the title record, then describes the
    // title (BuildTitleStreamMap) from a playing graph of its own. Answers the graph's Run.
    HRESULT ProbeFileForStream(CSrcFile* srcFile, CDSEngine* engine) override;
    // Read mode: the navigator in `graph` on the source's folder (retried with "/VIDEO_TS"
    // appended), its title, its pins decoded into the stream map, the selections, and the
    // title record's segments handed to the program's own navigator.
    HRESULT InitRead(IGraphBuilder* graph) override;
    // Connects the navigator's free output pins for the mapped streams and fills the map.
    HRESULT ProcessReadDVDStream(IGraphBuilder* graph);
    // The MPEG audio decoder behind `audioPin`; its output pin (counted) in *ppOut.
    HRESULT ConstructDVDAudioDecoderFilters(IGraphBuilder* graph, IPin* audioPin, IPin** ppOut);
    // A new graph with the navigator on `folder`, the decoders and renderers on its first three
    // pins, the video window hidden and the audio silent.
    HRESULT BuildSimpleDVDPlaybackGraph(const std::string& folder, IGraphBuilder** ppGraph, IBaseFilter** ppNavigator);
    // Splits "folder|title" into the path and the title record (title 0 for a number that
    // is not one, which the navigator refuses). A path without "|" is left as it is.
    static void SplitTitleReference(CSrcFile* srcFile);
    // The retry folder of InitRead: trailing separators taken off, "/VIDEO_TS" appended.
    static std::string VideoTsFolderOf(const std::string& path);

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
