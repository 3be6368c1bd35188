/*
 * Turns a source's format id into a format handler and passes the work on to it: opening a source
 * for playing or converting, probing, duration and DVD navigation. CreateReader takes the id from
 * the source description, ProbeFile from the file name when no id is set yet, and CreateFormat
 * finds the handler class for it in a table. CreateReader hands the handler the reader's stream
 * map before InitRead, and GetOutputPin looks pins up in that same map. The DVD calls reach a
 * handler only while the id is the DVD one and the handler is of the DVD class.
 */
#include "engine/dshow/DSReader.h"

#include "engine/dshow/DSFormatAVI.h"
#include "engine/dshow/DSFormatDMF.h"
#include "engine/dshow/DSFormatDVD.h"
#include "engine/dshow/DSFormatMPG.h"
#include "engine/dshow/DSFormatWMV.h"
#include "engine/dshow/DSFormatFLV.h"
#include "engine/dshow/DSFormatMKV.h"
#include "engine/dshow/DSFormatOGM.h"
#include "engine/dshow/DSFormatSDVid.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/AVFormat.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/SrcStream.h"
#include "foundation/log/ErrorLine.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <new>
#include <string_view>

using namespace platform::com;
using namespace platform::dshow;

namespace bnx {

namespace {

constexpr int kReaderLogCategory = 55;
constexpr const char* kReaderSource = "DSReader";

// Which handler class reads a format id.
enum class Handler { Base, AVI, MKV, OGM, FLV, DMF, MPG, WMV, DVD, SDVid };

struct HandlerRow {
    int32_t formatId;
    Handler handler;
};

// Every id not listed reads with the plain base.
constexpr HandlerRow kHandlers[] = {
    {FORMAT_ID_MPEG1, Handler::MPG},    {FORMAT_ID_MPEG2, Handler::MPG},     {FORMAT_ID_VCD_NTSC, Handler::MPG},
    {FORMAT_ID_VCD_PAL, Handler::MPG},  {FORMAT_ID_SVCD_NTSC, Handler::MPG}, {FORMAT_ID_SVCD_PAL, Handler::MPG},
    {FORMAT_ID_DVD_NTSC, Handler::MPG}, {FORMAT_ID_DVD_PAL, Handler::MPG},
    {FORMAT_ID_AVI, Handler::AVI},      {FORMAT_ID_DIVX, Handler::AVI}, {FORMAT_ID_MATROSKA, Handler::MKV},
    {FORMAT_ID_OGM, Handler::OGM},      {FORMAT_ID_OGG_AUDIO, Handler::OGM}, {FORMAT_ID_FLV, Handler::FLV},
    {FORMAT_ID_DMF, Handler::DMF},      {FORMAT_ID_WMV, Handler::WMV},  {FORMAT_ID_WMA, Handler::WMV},
    {FORMAT_ID_DVD, Handler::DVD},      {FORMAT_ID_SDVIDEO, Handler::SDVid},
};

// Compared like a bounded case-insensitive string compare: a text shorter than the prefix
// ends before it and so differs from it.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    // The casts to unsigned char matter: std::tolower is undefined for negative values, which
    // plain char can give for bytes above 127.
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Narrows the range [b, e) from both ends. " a.avi " (7 characters) ends with b = 1 and e = 6, so
// 5 characters are kept; a text of blanks alone ends with b == e and gives an empty string.
std::string TrimReaderBlanks(const std::string& s)
{
    const auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

} // namespace

bool IsURL(const std::string& text)
{
    return StartsWithNoCase(text, "http:/") || StartsWithNoCase(text, "ftp:/") || StartsWithNoCase(text, "mms:/");
}

int32_t GetFormatIdFromFileName(const std::string& fileName)
{
    // The bar is tested before anything else, so the extension of such a name has no say. "D:|2"
    // has it at index 2 and is a DVD; "|2" has it at 0 and goes on to the extension test.
    const size_t bar = fileName.find('|');
    if (bar != std::string::npos && bar != 0)
        return FORMAT_ID_DVD;

    const std::string name = TrimReaderBlanks(fileName);
    // The last dot of the whole path counts, also one in a folder name: "a.b/movie" yields the
    // extension "b/movie", which matches no row. A name without any dot ends here with 0, before
    // the folder test.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return 0;
    // "Clip.AVI " is trimmed, cut after the dot at index 4 and lowered to "avi", giving 32. A name
    // that ends in its dot gives an empty extension, which is valid for substr and matches no row.
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    struct Row {
        const char* ext;
        int32_t id;
    };
    static constexpr Row kExtensions[] = {
        {"avi", 32}, {"mkv", 33}, {"wmv", 35},  {"asf", 35}, {"wma", 35}, {"ogm", 37},  {"ogg", 45},
        {"vg2", 29}, {"wav", 14}, {"mp3", 11},  {"vob", 8},  {"mpg", 2},  {"m2p", 2},   {"m2v", 2},
        {"mpeg", 2}, {"dat", 2},  {"vro", 2},   {"rm", 30},  {"rmvb", 30}, {"flv", 52},
    };
    // A match here returns before the file system is asked, so a folder named "x.avi" counts as 32
    // and not as a DVD folder.
    for (const Row& r : kExtensions) {
        if (ext == r.ext)
            return r.id;
    }

    // URLs are kept away from the file system. The error_code overload reports a missing or
    // unreadable path as "not a directory" instead of throwing.
    if (!IsURL(name)) {
        std::error_code ec;
        if (std::filesystem::is_directory(name, ec))
            return FORMAT_ID_DVD;
    }
    if (ext == "bup" || ext == "ifo")
        return FORMAT_ID_DVD;
    return 0;
}

// m_StreamMap is a reference bound to the base's array, which is already constructed at this
// point; both names reach the same entries.
CDSReader::CDSReader(CAVEngine* engine) : CAVReader(engine), m_StreamMap(m_Streams)
{
    g_log.PrintA(0, kReaderLogCategory, "\t\t\t* CDSReader::CDSReader\n");
}

CDSReader::~CDSReader()
{
    g_log.PrintA(0, kReaderLogCategory, "\t\t\t* CDSReader::~CDSReader -> BEGIN\n");
    // The handler was given a pointer to the stream map, so it goes first, while the map and its
    // entries still exist.
    m_pDSFormat.reset();
    DeleteStreamMap(&m_StreamMap);
    g_log.PrintA(0, kReaderLogCategory, "\t\t\t* CDSReader::~CDSReader -> END\n");
}

int64_t CDSReader::GetDuration() const
{
    return m_pDSFormat ? m_pDSFormat->GetDuration() : 0;
}

int32_t CDSReader::ReadNextSample(CAVInputStream*& /*stream*/, MediaSample* /*extra*/, MediaSample* /*sample*/)
{
    return E_UNEXPECTED;
}

int32_t CDSReader::Seek(int64_t /*position*/)
{
    return E_UNEXPECTED;
}

// Matches entries by the address of the source stream, and the first match decides: a mapped
// stream without a pin ends the search with S_FALSE. The output is cleared up front, so it is null
// on every result but S_OK.
HRESULT CDSReader::GetOutputPin(CSrcStream* stream, IPin** ppPin)
{
    if (!ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    for (CAVInputStream* entry : m_StreamMap) {
        if (!entry || entry->m_pSrcStream != stream)
            continue;
        IPin* pin = static_cast<CDSInputStream*>(entry)->GetPin();
        if (!pin)
            return S_FALSE;
        // This reference belongs to the caller, who must release it; the map entry's own pin is
        // not given away.
        pin->AddRef();
        *ppPin = pin;
        return S_OK;
    }
    return E_UNEXPECTED;
}

// Only the stream's type is looked at, not whether it is in the map, so each video stream gets the
// same filter.
IBaseFilter* CDSReader::GetVideoFilter(CSrcStream* stream)
{
    if (!m_pDSFormat || !stream || stream->GetStreamType() != STREAM_TYPE_VIDEO)
        return nullptr;
    return m_pDSFormat->m_pVidEnc.Get();
}

std::unique_ptr<CDSFormat> CDSReader::CreateFormat(int32_t formatId)
{
    Handler handler = Handler::Base;
    for (const HandlerRow& row : kHandlers) {
        if (row.formatId == formatId)
            handler = row.handler;
    }
    // The nothrow form of new yields null when memory runs out, which the callers turn into
    // E_OUTOFMEMORY. A new handler class needs a row in the table, a Handler value and a case
    // here.
    std::unique_ptr<CDSFormat> format;
    switch (handler) {
    case Handler::AVI:
        format.reset(new (std::nothrow) CDSFormatAVI(nullptr, nullptr));
        break;
    case Handler::MKV:
        format.reset(new (std::nothrow) CDSFormatMKV(nullptr, nullptr));
        break;
    case Handler::OGM:
        format.reset(new (std::nothrow) CDSFormatOGM(nullptr, nullptr));
        break;
    case Handler::FLV:
        format.reset(new (std::nothrow) CDSFormatFLV(nullptr, nullptr));
        break;
    case Handler::DMF:
        format.reset(new (std::nothrow) CDSFormatDMF(nullptr, nullptr));
        break;
    case Handler::MPG:
        format.reset(new (std::nothrow) CDSFormatMPG(nullptr, nullptr));
        break;
    case Handler::WMV:
        format.reset(new (std::nothrow) CDSFormatWMV(nullptr, nullptr));
        break;
    case Handler::DVD:
        format.reset(new (std::nothrow) CDSFormatDVD(nullptr, nullptr));
        break;
    case Handler::SDVid:
        format.reset(new (std::nothrow) CDSFormatSDVid(nullptr, nullptr));
        break;
    case Handler::Base:
        format.reset(new (std::nothrow) CDSFormat(nullptr, nullptr));
        break;
    }
    // Several ids share one class (eight lead to the MPG handler), so the handler must be told
    // which one it serves.
    if (format)
        format->m_iFormatID = formatId;
    return format;
}

// Sets the handler up in a fixed order: conversion flag, source, audio check, stream map, and
// InitRead last, since that builds on the rest. After a failure the handler stays in place until
// it is replaced or the reader is destroyed.
HRESULT CDSReader::CreateReader(CSrcFile* srcFile, IGraphBuilder* graph, CDSEngine* /*engine*/, bool forConversion)
{
    if (!srcFile)
        return E_POINTER;
    // A source without a format gets id 0, which is in no table row and so reads with the base
    // handler.
    m_iFormatID = srcFile->m_pSrcFormat ? srcFile->m_pSrcFormat->GetFormatID() : 0;
    m_pDSFormat = CreateFormat(m_iFormatID);
    if (!m_pDSFormat)
        return E_OUTOFMEMORY;
    m_pDSFormat->SetForConversion(forConversion ? 1 : 0);
    m_pDSFormat->SetSrcFile(srcFile);
    // A WMV source read without its audio loses the audio decoding chain (WMA keeps it).
    if (m_iFormatID == FORMAT_ID_WMV)
        static_cast<CDSFormatWMV*>(m_pDSFormat.get())->CheckMappedAudio(srcFile);
    HRESULT hr = m_pDSFormat->SetStreamMap(&m_StreamMap);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kReaderLogCategory, "bnx::CDSReader::CreateReader", "m_pDSFormat->SetStreamMap(&m_StreamMap)", hr,
                     kReaderSource);
        return hr;
    }
    hr = m_pDSFormat->InitRead(graph);
    if (FAILED(hr))
        LOG_ERROR_AT(kReaderLogCategory, "bnx::CDSReader::CreateReader", "m_pDSFormat->InitRead(pGraphBuilder)", hr, kReaderSource);
    return hr;
}

CDSFormatDVD* CDSReader::DvdFormat() const
{
    // Before a handler exists the cast works on null and gives null, so the callers need just one
    // test.
    return m_iFormatID == FORMAT_ID_DVD ? dynamic_cast<CDSFormatDVD*>(m_pDSFormat.get()) : nullptr;
}

IDvdControl2* CDSReader::GetDvdControl() const
{
    CDSFormatDVD* dvd = DvdFormat();
    return dvd ? dvd->GetDvdControl() : nullptr;
}

IDvdInfo2* CDSReader::GetDvdInfo() const
{
    CDSFormatDVD* dvd = DvdFormat();
    return dvd ? dvd->GetDvdInfo() : nullptr;
}

HRESULT CDSReader::SeekDVD(int64_t start, const int64_t* stop)
{
    CDSFormatDVD* dvd = DvdFormat();
    if (!dvd)
        return E_UNEXPECTED;
    const HRESULT hr = dvd->SeekDVD(start, stop);
    if (FAILED(hr))
        LOG_ERROR_AT(kReaderLogCategory, "bnx::CDSReader::SeekDVD", "m_pDSFormat->SeekDVD(rtStart, prtStop)", hr, kReaderSource);
    return hr;
}

// Makes a handler for describing the file; unlike CreateReader, it passes on neither a conversion
// flag nor the stream map, and does not call InitRead.
HRESULT CDSReader::ProbeFile(const std::string& path, CDSEngine* engine, CSrcFile* srcFile)
{
    g_log.PrintA(0, kReaderLogCategory, "\t\t\t* CDSReader::ProbeFile -> %s\n", path.c_str());
    if (!srcFile)
        return E_POINTER;
    // The handler probes the description's path; a fresh description gets the one asked for.
    if (srcFile->m_szSrcFile.empty())
        srcFile->m_szSrcFile = path;
    // An id left by an earlier CreateReader or ProbeFile call takes precedence over the file name.
    // If the name gives 0 as well, the base handler does the probing.
    if (m_iFormatID == 0)
        m_iFormatID = GetFormatIdFromFileName(path);
    // Entries left from earlier use are dropped before their handler is replaced below.
    DeleteStreamMap(&m_StreamMap);
    m_pDSFormat = CreateFormat(m_iFormatID);
    if (!m_pDSFormat)
        return E_OUTOFMEMORY;
    m_pDSFormat->SetSrcFile(srcFile);
    const HRESULT hr = m_pDSFormat->ProbeFileForStream(srcFile, engine);
    if (FAILED(hr))
        LOG_ERROR_AT(kReaderLogCategory, "bnx::CDSReader::ProbeFile",
                     "m_pDSFormat->ProbeFileForStream(pSrcFile, (CDSEngine*)m_pEngine)", hr, kReaderSource);
    return hr;
}

} // namespace bnx
