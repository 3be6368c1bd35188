/*
 * Holds the ownership and lookup half of a media engine: the add calls move an object into a list
 * and return a raw pointer to it, and the find and copy calls read the lists under a shared lock.
 * Elements sit in unique_ptrs, so a growing vector moves only the smart pointers and the raw ones
 * stay valid. The add calls take no lock, so whoever adds while other threads read must already
 * hold ListLock() exclusively. CheckDestStreams compares a destination file's stream definitions
 * with the codecs its format offers.
 */
#include "engine/model/AVEngine.h"

#include "engine/model/AVReader.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestFile.h"
#include "engine/model/StreamInfo.h"
#include "platform/com/HResult.h"

namespace bnx {

// Members are destroyed in reverse order of declaration, so the codecs go before the formats that
// point at them; a format's destructor must not touch its codecs.
CAVEngine::~CAVEngine() = default;

int32_t CAVEngine::Init()
{
    return RC_OK;
}

void CAVEngine::Shutdown()
{
}

int32_t CAVEngine::ProbeFile(const std::string&, CSrcFile*)
{
    return platform::com::E_NOTIMPL;
}

int32_t CAVEngine::CreateReader(CSrcFile*, platform::dshow::IGraphBuilder*, CAVReader*&, uint32_t)
{
    return platform::com::E_NOTIMPL;
}

void CAVEngine::DestroyReader(CAVReader* reader)
{
    delete reader;
}

void CAVEngine::DestroyWriter(CAVWriter* writer)
{
    delete writer;
}

namespace {

CAVFormat* FindFormat(const std::vector<std::unique_ptr<CAVFormat>>& formats, int32_t formatId)
{
    for (const auto& format : formats)
        if (format->GetFormatID() == formatId)
            return format.get();
    return nullptr;
}

} // namespace

CAVFormat* CAVEngine::FindInputFormat(int32_t formatId) const
{
    // std::shared_mutex is not recursive: a thread that holds ListLock() exclusively must not call
    // this or the copy calls.
    std::shared_lock lock(m_ListLock);
    return FindFormat(m_InputFormats, formatId);
}

CAVFormat* CAVEngine::FindOutputFormat(int32_t formatId) const
{
    std::shared_lock lock(m_ListLock);
    return FindFormat(m_OutputFormats, formatId);
}

namespace {
template <class T> std::vector<T*> Pointers(const std::vector<std::unique_ptr<T>>& list)
{
    std::vector<T*> out;
    out.reserve(list.size());
    for (const auto& item : list)
        out.push_back(item.get());
    return out;
}
} // namespace

std::vector<ComponentInfo*> CAVEngine::CopyComponents() const
{
    std::shared_lock lock(m_ListLock);
    // The result is built before the lock is released, because locals are destroyed after the
    // return value is made.
    return Pointers(m_Components);
}

std::vector<CAVFormat*> CAVEngine::CopyInputFormats() const
{
    std::shared_lock lock(m_ListLock);
    return Pointers(m_InputFormats);
}

std::vector<CAVFormat*> CAVEngine::CopyOutputFormats() const
{
    std::shared_lock lock(m_ListLock);
    return Pointers(m_OutputFormats);
}

std::vector<CVideoCodec*> CAVEngine::CopyVideoCodecs(const CAVFormat* format) const
{
    if (!format)
        return {};
    std::shared_lock lock(m_ListLock);
    return format->GetVideoCodecs();
}

std::vector<CAudioCodec*> CAVEngine::CopyAudioCodecs(const CAVFormat* format) const
{
    if (!format)
        return {};
    std::shared_lock lock(m_ListLock);
    return format->GetAudioCodecs();
}

CAVFormat* CAVEngine::AddInputFormat(int32_t formatId)
{
    return AddInputFormat(std::make_unique<CAVFormat>(m_iEngineID, formatId, true));
}

CAVFormat* CAVEngine::AddOutputFormat(int32_t formatId, CAVFormat* input)
{
    return AddOutputFormat(std::make_unique<CAVFormat>(m_iEngineID, formatId, false), input);
}

CAVFormat* CAVEngine::AddInputFormat(std::unique_ptr<CAVFormat> format)
{
    m_InputFormats.push_back(std::move(format));
    return m_InputFormats.back().get();
}

CAVFormat* CAVEngine::AddOutputFormat(std::unique_ptr<CAVFormat> format, CAVFormat* input)
{
    // Must precede the move, which leaves `format` empty; a null format is not accepted here.
    format->SetInputFormat(input);
    m_OutputFormats.push_back(std::move(format));
    return m_OutputFormats.back().get();
}

CVideoCodec* CAVEngine::AddVideoCodec(std::unique_ptr<CVideoCodec> codec)
{
    m_VideoCodecs.push_back(std::move(codec));
    return m_VideoCodecs.back().get();
}

CAudioCodec* CAVEngine::AddAudioCodec(std::unique_ptr<CAudioCodec> codec)
{
    m_AudioCodecs.push_back(std::move(codec));
    return m_AudioCodecs.back().get();
}

ComponentInfo* CAVEngine::AddComponent(std::unique_ptr<ComponentInfo> component)
{
    m_Components.push_back(std::move(component));
    return m_Components.back().get();
}

bool CAVEngine::HasVideoCodec(const CAVFormat* format, int32_t codecId)
{
    if (!format)
        return false;
    // Id 0 passes without a search, even when the format's codec list is empty.
    return codecId == 0 || format->FindVideoCodec(codecId) != nullptr;
}

bool CAVEngine::HasAudioCodec(const CAVFormat* format, int32_t codecId)
{
    if (!format)
        return false;
    return codecId == 0 || format->FindAudioCodec(codecId) != nullptr;
}

bool CAVEngine::CheckDestStreams(const CDestFile* file) const
{
    if (!file || !file->GetFormat())
        return false;
    const CAVFormat* format = file->GetFormat();
    for (const auto& def : file->GetStreamDefs()) {
        const int32_t type = def->GetStreamType();
        // A type the format does not carry is skipped, not refused: a base MP3 format has video
        // support 0, so a video definition cannot fail the check.
        if (!format->SupportsStreamType(type))
            continue;
        CParamSet* encoder = def->GetEncoderParamSet();
        if (!encoder)
            continue;
        if (type == STREAM_TYPE_VIDEO) {
            // The cast gives null when the set is of another class, and that fails the whole file.
            const auto* video = dynamic_cast<const CBasicVideoInfo*>(encoder);
            if (!video || !HasVideoCodec(format, video->m_iCodecID))
                return false;
        } else if (type == STREAM_TYPE_AUDIO) {
            const auto* audio = dynamic_cast<const CBasicAudioInfo*>(encoder);
            if (!audio || !HasAudioCodec(format, audio->m_iCodecID))
                return false;
        }
    }
    return true;
}

} // namespace bnx
