#include "engine/dshow/DSFormatDVD.h"

#include "engine/dshow/DSEngine.h"
#include "engine/dshow/DSFormatMPG.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/MediaTypeNames.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/SrcFile.h"
#include "engine/model/SrcStream.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "graphs/dvd/DSBaseFunctionsDVD.h"
#include "platform/dshow/MediaType.h"
#include "platform/dshow/VendorInterfaces.h"

namespace bnx {

using namespace platform::com;
using namespace platform::dshow;

namespace {

constexpr int kLogCategory = 55;
constexpr const char* kSource = "DSFormatDVD";
constexpr const char* kNavigatorName = "Brennix DVD Navigator";
constexpr const char* kTrace = "\t\t\t* bnx::CDSFormatDVD::BuildTitleStreamMap -> ";
constexpr int32_t kFormatDvd = 46;

} // namespace

CDSFormatDVD::CDSFormatDVD(CExtAudioInfo* audioParams, CExtVideoInfo* videoParams)
    : CDSFormat(audioParams, videoParams)
{
}

CDSFormatDVD::~CDSFormatDVD()
{
    m_pDvdInfo.Release();
    m_pDvdControl.Release();
}

ULONG CDSFormatDVD::TitleIndex() const
{
    return m_pSrcFile && m_pSrcFile->m_dvdTitle ? m_pSrcFile->m_dvdTitle->m_ulTitleIndex : 1;
}

HRESULT CDSFormatDVD::SetAudioAndSubtitle()
{
    constexpr const char* function = "bnx::CDSFormatDVD::SetAudioAndSubtitle";
    constexpr DWORD kBlockFlush = DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush;
    if (!m_pDvdControl || !m_pDvdInfo)
        return E_POINTER;
    HRESULT hr = S_OK;
    if (m_dwSelVideo > 1) {
        hr = m_pDvdControl->SelectAngle(m_dwSelVideo, kBlockFlush, nullptr);
        if (FAILED(hr))
            LOG_ERROR_AT(kLogCategory, function, "m_pDvdControl->SelectAngle(m_dwSelVideo, ...)", hr, kSource);
    }
    g_log.PrintA(0, kLogCategory, "\t\t* CDSFormatDVD::SetAudioAndSubtitle -> Setting Subtitle Selection: %d\n",
                 int(m_dwSelSub));
    if (m_dwSelSub > 31) {
        hr = m_pDvdControl->SetSubpictureState(0, kBlockFlush, nullptr);
        if (FAILED(hr))
            LOG_ERROR_AT(kLogCategory, function, "m_pDvdControl->SetSubpictureState(FALSE, ...)", hr, kSource);
    } else {
        hr = m_pDvdControl->SetSubpictureState(1, kBlockFlush, nullptr);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kLogCategory, function, "m_pDvdControl->SetSubpictureState(TRUE, ...)", hr, kSource);
            return hr;
        }
        hr = m_pDvdControl->SelectSubpictureStream(m_dwSelSub, kBlockFlush, nullptr);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kLogCategory, function, "m_pDvdControl->SelectSubpictureStream(m_dwSelSub, ...)", hr, kSource);
            const HRESULT failed = hr;
            hr = m_pDvdControl->ShowMenu(DVD_MENU_Subpicture, kBlockFlush, nullptr);
            if (FAILED(hr)) {
                CheckPermission(m_pDvdInfo.Get());
                g_log.PrintA(0, kLogCategory, "******************* WARNING SETTING SUBTITLE STREAM FAILED: hr=%d(0x%x)\n",
                             int(failed), unsigned(failed));
            } else {
                if (FAILED(m_pDvdControl->SetSubpictureState(1, DVD_CMD_FLAG_Block, nullptr)))
                    LOG_ERROR_AT(kLogCategory, function, "SetSubpictureState(TRUE, ...)", E_FAIL, kSource);
                hr = m_pDvdControl->SelectSubpictureStream(m_dwSelSub, kBlockFlush, nullptr);
                if (FAILED(hr))
                    LOG_ERROR_AT(kLogCategory, function, "SelectSubpictureStream(m_dwSelSub, ...)", hr, kSource);
                hr = m_pDvdControl->Resume(kBlockFlush, nullptr);
                if (FAILED(hr))
                    LOG_ERROR_AT(kLogCategory, function, "m_pDvdControl->Resume(...)", hr, kSource);
            }
        }
    }
    if (m_dwSelAudio <= 7) {
        hr = m_pDvdControl->SelectAudioStream(m_dwSelAudio, 0, nullptr);
        if (hr != S_OK) {
            const HRESULT failed = hr;
            hr = m_pDvdControl->ShowMenu(DVD_MENU_Audio, kBlockFlush, nullptr);
            if (FAILED(hr)) {
                CheckPermission(m_pDvdInfo.Get());
                g_log.PrintA(0, kLogCategory, "******************* WARNING SETTING AUDIO STREAM FAILED: hr=%d(0x%x)\n",
                             int(failed), unsigned(failed));
            } else {
                hr = m_pDvdControl->SelectAudioStream(m_dwSelAudio, 0, nullptr);
                hr = m_pDvdControl->Resume(kBlockFlush, nullptr);
            }
        }
    }
    g_log.PrintA(0, kLogCategory, "\t\t* CDSFormatDVD::SetAudioAndSubtitle -> hr: %d(0x%x)\n", int(hr), unsigned(hr));
    return hr;
}

HRESULT CDSFormatDVD::SeekDVD(int64_t start, const int64_t*)
{
    constexpr const char* function = "bnx::CDSFormatDVD::SeekDVD";
    if (!m_pDvdControl)
        return E_POINTER;
    const ULONG title = TitleIndex();
    g_log.PrintA(0, kLogCategory, "\t\t* CDSFormatDVD::SeekDVD -> BEGIN: titleAttribs=%d, Audio:%d, Sub:%d\n",
                 int(title), int(m_dwSelAudio), int(m_dwSelSub));
    if (start == m_llDuration - 10'000'000)
        start = m_llDuration - 20'000'000;
    DVD_HMSF_TIMECODE at;
    refTime2dvd(start, &at);
    g_log.PrintA(0, kLogCategory, "\t\t* CDSFormatDVD::SeekDVD -> Start %d:%d:%d.%d; Duration %12lld Secs\n",
                 at.bHours, at.bMinutes, at.bSeconds, at.bFrames, static_cast<long long>(m_llDuration / 1'000'000));
    HRESULT hr = m_pDvdControl->PlayTitle(title, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function,
                     "m_pDvdControl->PlayTitle(pTitle->m_ulTitleIndex,DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, 0)", hr,
                     kSource);
        return hr;
    }
    hr = m_pDvdControl->PlayAtTime(&at, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pDvdControl->PlayAtTime(&timeCode, ...)", hr, kSource);
        return hr;
    }
    if (FAILED(SetAudioAndSubtitle()))
        g_log.PrintA(0, kLogCategory, "Error CDSFormatDVD::SeekDVD: hr2 = SetAudioAndSubtitle();\n");
    return hr;
}

HRESULT CDSFormatDVD::GetDVDBitRate(IGraphBuilder* graph, ULONG* bitRate)
{
    if (!graph || !bitRate)
        return E_POINTER;
    ComPtr<IBaseFilter> nav;
    HRESULT hr = graph->FindFilterByName(kNavigatorName, &nav);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, "GetDVDBitRate", "hr = pInGraph->FindFilterByName(L\"Brennix DVD Navigator\", &pNavFilter)",
                     hr, kSource);
        return hr;
    }
    ComPtr<IEnumPins> pins;
    hr = nav->EnumPins(&pins);
    if (FAILED(hr))
        return hr;
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        ComPtr<IPin> held;
        held.Attach(pin);
        PIN_INFO info;
        hr = pin->QueryPinInfo(&info);
        if (FAILED(hr))
            break;
        if (info.pFilter)
            info.pFilter->Release();
        if (info.achName != "Video")
            continue;
        ComPtr<IEnumMediaTypes> types;
        if (FAILED(pin->EnumMediaTypes(&types)))
            break;
        AM_MEDIA_TYPE* mt = nullptr;
        while (types->Next(1, &mt, nullptr) == S_OK) {
            const bool found = mt->formattype == FORMAT_MPEG2Video && mt->cbFormat >= sizeof(VIDEOINFOHEADER2);
            if (found)
                *bitRate = reinterpret_cast<const MPEG2VIDEOINFO*>(mt->pbFormat)->hdr.dwBitRate;
            DeleteMediaType(mt);
            if (found)
                break;
        }
        break;
    }
    return hr;
}

HRESULT CDSFormatDVD::GetDVDAudioBitRate(IGraphBuilder* graph, ULONG* bitRate)
{
    if (!graph || !bitRate)
        return E_POINTER;
    ComPtr<IBaseFilter> nav;
    HRESULT hr = graph->FindFilterByName(kNavigatorName, &nav);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, "GetDVDAudioBitRate",
                     "hr = pInGraph->FindFilterByName(L\"Brennix DVD Navigator\", &pNavFilter)", hr, kSource);
        return hr;
    }
    ComPtr<IBnxDvdNav> own;
    hr = nav->QueryInterface(IID_IBnxDvdNav, reinterpret_cast<void**>(&own));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, "GetDVDAudioBitRate", "pNavFilter->QueryInterface(IID_IBnxDvdNav, (void**)&pDVDNav)",
                     hr, kSource);
        return hr;
    }
    own->GetAudioBitRate(bitRate);
    return hr;
}

HRESULT CDSFormatDVD::BuildTitleStreamMap(ULONG title, IGraphBuilder* graph, IDvdInfo2* info, IDvdControl2* control,
                                          CSrcFile* file, CDSEngine* engine)
{
    constexpr const char* function = "BuildTitleStreamMap";
    g_log.PrintA(0, kLogCategory, "%sBEGIN\n", kTrace);
    if (!graph || !info || !control || !file)
        return E_POINTER;
    HRESULT hr = control->PlayTitle(title, 0, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "hr = pInDvdControl->PlayTitle(dwTitleIndex,0,0)", hr, kSource);
        return hr;
    }
    {
        ComPtr<IBaseFilter> nav;
        HRESULT found = graph->FindFilterByName(kNavigatorName, &nav);
        if (FAILED(found)) {
            LOG_ERROR_AT(kLogCategory, function,
                         "hr = pInGraph->FindFilterByName(STRING_BNX_DVD_NAVIGATOR, &pNavFilter)", found, kSource);
        } else {
            ComPtr<IBnxDvdNav> own;
            found = nav->QueryInterface(IID_IBnxDvdNav, reinterpret_cast<void**>(&own));
            if (FAILED(found))
                LOG_ERROR_AT(kLogCategory, function, "hr = pNavFilter->QueryInterface(IID_IBnxDvdNav, (void**)&pNav)",
                             found, kSource);
            else
                own->RefreshTitleInfo();
        }
    }
    DVD_MenuAttributes menu;
    DVD_TitleAttributes attributes;
    hr = info->GetTitleAttributes(title, &menu, &attributes);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function,
                     "hr =pDVDInfo->GetTitleAttributes(dwTitleIndex,&menuAttribs, &titleAttribs)", hr, kSource);
        return hr;
    }
    ULONG available = 0, currentAudio = 0, currentSub = 0;
    BOOL disabled = 0;
    if (FAILED(info->GetCurrentSubpicture(&available, &currentSub, &disabled)))
        LOG_ERROR_AT(kLogCategory, function, "pDVDInfo->GetCurrentSubpicture(...)", E_FAIL, kSource);
    if (FAILED(info->GetCurrentAudio(&available, &currentAudio)))
        LOG_ERROR_AT(kLogCategory, function, "pDVDInfo->GetCurrentAudio(...)", E_FAIL, kSource);
    g_log.PrintA(0, kLogCategory, "%sDefault Audio is %d; Default Sub is %d\n", kTrace, int(currentAudio),
                 int(currentSub));
    g_log.PrintA(0, kLogCategory, "%sTotal Audio is %d; Total Sub is %d\n", kTrace,
                 int(attributes.ulNumberOfAudioStreams), int(attributes.ulNumberOfSubpictureStreams));
    ULONG angles = 0, currentAngle = 0;
    hr = info->GetCurrentAngle(&angles, &currentAngle);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "pDVDInfo->GetCurrentAngle(&totalAngle,&currAngle)", hr, kSource);
        return hr;
    }
    ComPtr<IBaseFilter> decoder;
    hr = graph->FindFilterByName(CDSFormatMPG::GetMpeg2VideoDecName(), &decoder);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function,
                     "pInGraph->FindFilterByName(CDSFormatMPG::GetMpeg2VideoDecName(), &pFilter)", hr, kSource);
        return hr;
    }
    int32_t streamIndex = 0, codecIndex = 0;
    const int32_t choice = gDShowEditorParams.m_iMpeg2DecoderChoice.load();
    const DVD_VideoAttributes& v = attributes.VideoAttributes;
    for (ULONG a = 1; a <= angles; ++a) {
        auto stream = std::make_unique<CSrcStream>(STREAM_TYPE_VIDEO);
        CBasicVideoInfo* video = stream->GetVideoInfo();
        video->m_iWidth = int32_t(v.ulSourceResolutionX);
        video->m_iHeight = int32_t(v.ulSourceResolutionY);
        video->m_iCodecID = 100000 + codecIndex;
        video->m_iQuality = 0;
        video->m_PixelFormat = PixelFormat(6);
        stream->m_iDVDNumber = int32_t(a);
        video->m_dAspectRatio = v.ulAspectY == 9 ? 16.0 / 9.0 : 4.0 / double(v.ulAspectY ? v.ulAspectY : 3);
        if (v.ulFrameRate == 50 && v.ulFrameHeight == 625) {
            video->m_iRate = 25;
            video->m_iScale = 1;
        } else if (v.ulFrameRate == 60 && v.ulFrameHeight == 525) {
            video->m_iRate = 30000;
            video->m_iScale = 1001;
        } else {
            g_log.PrintA(0, kLogCategory, "%s: unknown Video Attr\n", function);
        }
        ULONG bitRate = ULONG(video->m_iBitrate);
        GetDVDBitRate(graph, &bitRate);
        video->m_iBitrate = int32_t(bitRate);
        std::string codecName;
        GetDVDVideoCompressionName(v.Compression, codecName);
        if (engine) {
            CAVFormat* format = nullptr;
            engine->RegisterInputCodec(video->m_iCodecID, codecName, true, kFormatDvd, &format);
            file->m_pSrcFormat = format;
        }
        // Interlacing: from the decoder's picture types.
        if (choice == 0) {
            ComPtr<IVideoSet> set;
            hr = decoder->QueryInterface(IID_IVideoSet, reinterpret_cast<void**>(&set));
            if (FAILED(hr)) {
                LOG_ERROR_AT(kLogCategory, function, "pFilter->QueryInterface(IID_IVideoSet, (void**)&pVS)", hr, kSource);
                stream->m_iID = streamIndex;
                file->AddStream(std::move(stream));
                return hr;
            }
            LONG mode = 0;
            if (SUCCEEDED(set->GetVideoMode(&mode)) && (mode & 0x202))
                video->m_iInterlaceMode = 2;
        } else {
            const char* pinName = choice == 3 ? "Output" : "Video Out";
            ComPtr<IPin> out;
            hr = FindPinByName(decoder.Get(), PINDIR_OUTPUT, &out, pinName);
            ComPtr<IEnumMediaTypes> types;
            if (SUCCEEDED(hr))
                hr = out->EnumMediaTypes(&types);
            if (FAILED(hr)) {
                LOG_ERROR_AT(kLogCategory, function,
                             choice == 3 ? "FindPinByName(pFilter, PINDIR_OUTPUT, &pPin, \"Output\")"
                                         : "FindPinByName(pFilter, PINDIR_OUTPUT, &pPin, \"Video Out\")",
                             hr, kSource);
                return hr;
            }
            AM_MEDIA_TYPE* mt = nullptr;
            while (types->Next(1, &mt, nullptr) == S_OK) {
                bool stop = false;
                if (mt->formattype == FORMAT_VideoInfo2 && mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
                    if (reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat)->dwInterlaceFlags &
                        AMINTERLACE_IsInterlaced)
                        video->m_iInterlaceMode = 2;
                } else if (mt->formattype == FORMAT_MPEG2Video && mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
                    if (reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat)->dwInterlaceFlags &
                        AMINTERLACE_IsInterlaced)
                        video->m_iInterlaceMode = 2;
                    stop = true;
                }
                DeleteMediaType(mt);
                if (stop)
                    break;
            }
        }
        stream->m_iID = streamIndex++;
        ++codecIndex;
        file->AddStream(std::move(stream));
    }
    for (ULONG i = 0; i < attributes.ulNumberOfAudioStreams && i < 8; ++i) {
        const DVD_AudioAttributes& a = attributes.AudioAttributes[i];
        if (a.AudioFormat == DVD_AudioFormat_DTS)
            continue;
        auto stream = std::make_unique<CSrcStream>(STREAM_TYPE_AUDIO);
        CBasicAudioInfo* audio = stream->GetAudioInfo();
        if (i == currentAudio)
            stream->m_uFlags |= 2;
        audio->m_iCodecID = 100000 + codecIndex;
        audio->nChannels = a.bNumberOfChannels;
        audio->iSampleRate = int32_t(a.dwFrequency);
        audio->nBitsPerSample = a.bQuantization;
        ULONG bitRate = 0;
        GetDVDAudioBitRate(graph, &bitRate);
        if (bitRate == 0)
            bitRate = a.bQuantization ? ULONG(a.bQuantization) * a.bNumberOfChannels * a.dwFrequency : 0xFFFFFFFF;
        audio->iBitRate = int32_t(bitRate);
        std::string codecName;
        hr = GetDVDAudioFormatName(a.AudioFormat, codecName);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kLogCategory, function, "GetDVDAudioFormatName(...)", hr, kSource);
            return hr;
        }
        if (engine) {
            CAVFormat* format = nullptr;
            engine->RegisterInputCodec(audio->m_iCodecID, codecName, false, kFormatDvd, &format);
            file->m_pSrcFormat = format;
        }
        stream->m_iDVDNumber = int32_t(i);
        audio->m_iDVDStreamNumber = int32_t(i);
        if (choice == 0)
            audio->iFlag |= 1;
        std::string text;
        GetDVDAudioAttributesText(a, text);
        stream->SetName((GetLanguageName(a.Language) + text).c_str());
        g_log.PrintA(0, kLogCategory, "%sAudio %d: %s - %s\n", kTrace, int(i), stream->m_szName.c_str(), text.c_str());
        stream->m_iID = streamIndex++;
        ++codecIndex;
        file->AddStream(std::move(stream));
    }
    for (ULONG j = 0; j < attributes.ulNumberOfSubpictureStreams && j < 32; ++j) {
        const DVD_SubpictureAttributes& sp = attributes.SubpictureAttributes[j];
        auto stream = std::make_unique<CSrcStream>(STREAM_TYPE_SUBPICTURE);
        if (j == currentSub)
            stream->m_uFlags |= 2;
        stream->m_iDVDNumber = int32_t(j);
        if (auto* sub = dynamic_cast<CBasicSubPictInfo*>(stream->GetStreamInfo()))
            sub->m_iLanguageID = int32_t(sp.Language);
        stream->m_bSkip = 1;   // off until a job selects it
        std::string name = GetLanguageName(sp.Language);
        GetDVDSubpictureExtText(sp, name);
        stream->SetName(name.c_str());
        g_log.PrintA(0, kLogCategory, "%sSub stream %d: [%s] - ID: %d \n", kTrace, int(j), name.c_str(),
                     int(sp.Language));
        stream->m_iID = streamIndex++;
        file->AddStream(std::move(stream));
    }
    g_log.PrintA(0, kLogCategory, "%sbnx::CDSFormatDVD::BuildTitleStreamMap DONE (hr=0x%x)\n", kTrace, unsigned(hr));
    return hr;
}

} // namespace bnx
