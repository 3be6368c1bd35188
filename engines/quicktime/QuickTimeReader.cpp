/*
 * Loads a movie file through the movie toolbox, turns its sound, text and video tracks into input
 * streams and hands out their samples. Open settles the file type, loads the movie and lets
 * CreateStreams build the streams and agree on a common playing end; OpenSource does the same and
 * then adds the rendered text-over-video streams. Reads go either to the stream whose next sample
 * is due first or to a stream the caller names, and ReadResult turns the stream's answer into an
 * engine result. The streams work on the movie held by the archive base, so they must be gone
 * before it is disposed of.
 */
#include "engines/quicktime/QuickTimeReader.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engines/quicktime/QuickTimeEngine.h"
#include "engines/quicktime/QuickTimeStreams.h"
#include "engines/quicktime/QuickTimeTables.h"
#include "platform/quicktime/QTML.h"

#include <algorithm>

namespace bnx {

namespace {

constexpr int32_t kEmptyPath = -12;

// The file types the reader takes.
bool Accepted(uint32_t type)
{
    static constexpr uint32_t kTypes[] = {QTFourCC("3G2 "), QTFourCC("3gp2"), QTFourCC("3gpp"), QTFourCC("M4A "),
                                          QTFourCC("M4V "), QTFourCC("MSNV"), QTFourCC("MooV"), QTFourCC("amc "),
                                          QTFourCC("kddi"), QTFourCC("mpg4")};
    for (const uint32_t t : kTypes)
        if (type == t)
            return true;
    return false;
}

bool EndsWith(const std::string& s, const char* tail)
{
    // The size test comes first because the subtraction after it would wrap for a string shorter
    // than the tail.
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

} // namespace

QuickTimeArchive::QuickTimeArchive() : m_uFileType(QTFourCC("MooV")) {}

// Virtual dispatch stops at this class during destruction, and the qualified call says so. A
// reader has already run its own Close by then; the handles are zero, so this second pass does
// nothing.
QuickTimeArchive::~QuickTimeArchive() { QuickTimeArchive::Close(); }

void QuickTimeArchive::Close()
{
    if (m_sRefNum) {
        qtml::CloseMovieFile(m_sRefNum);
        m_sRefNum = 0;
    }
    if (m_pMovie) {
        qtml::DisposeMovie(m_pMovie);
        m_pMovie = nullptr;
    }
}

QuickTimeReader::QuickTimeReader(QuickTimeEngine* engine) : CAVReader(engine), m_pQTEngine(engine) {}

// Has to run here, while m_Owned still exists: the base destructor no longer reaches the reader's
// Close.
QuickTimeReader::~QuickTimeReader() { Close(); }

void QuickTimeReader::Close()
{
    // The order matters: m_Streams holds plain pointers to the objects m_Owned owns, and those
    // objects use the movie that the last call disposes of.
    m_Streams.clear();
    m_Owned.clear();
    QuickTimeArchive::Close();
}

int32_t QuickTimeReader::Open(const std::string& path)
{
    Close();
    if (path.empty())
        return kEmptyPath;
    m_szArchivePath = path;
    std::string spec;
    const int16_t err = PathToFSSpec(path, spec);
    if (err != qtml::noErr)
        return RC_FAIL;
    uint32_t reported = 0;
    // The call has to succeed even when the extension then overrides what it reported. "a.3gp"
    // reporting 'MooV' is taken as '3gpp', while "a.3GP" stays 'MooV'.
    if (qtml::GetFileType(qtml::FSSpec{spec}, &reported) != qtml::noErr)
        return RC_FAIL;
    // The extension decides between the two 3GPP families, written exactly in lower case.
    m_uFileType = EndsWith(path, ".3gp") ? QTFourCC("3gpp") : EndsWith(path, ".3g2") ? QTFourCC("3gp2") : reported;
    if (!Accepted(m_uFileType))
        return RC_NOT_SUPPORTED;
    if (qtml::OpenMovieFile(qtml::FSSpec{spec}, &m_sRefNum, 1) != qtml::noErr)
        return RC_NOT_SUPPORTED;
    int16_t resId = 0;
    const qtml::OSErr opened = qtml::NewMovieFromFile(&m_pMovie, m_sRefNum, &resId, 0);
    // The loaded movie no longer needs the open file. Zeroing the number keeps Close from closing
    // it a second time.
    qtml::CloseMovieFile(m_sRefNum);
    m_sRefNum = 0;
    if (opened != qtml::noErr || !m_pMovie || !CreateStreams()) {
        Close();
        return RC_NOT_SUPPORTED;
    }
    return RC_OK;
}

int32_t QuickTimeReader::OpenSource(CSrcFile* file)
{
    if (!file)
        return RC_FAIL;
    const int32_t rc = Open(file->m_szSrcFile);
    if (rc < 0)
        return rc;
    // Streams made for the job (a video with its text over it) are in the file's list or its map.
    std::vector<const CSrcStream*> wanted;
    for (int32_t i = 0; i < file->GetStreamCount(); ++i)
        wanted.push_back(file->GetStream(i));
    // A stream can be both listed and mapped; adding it twice would make two identical rendered
    // streams.
    for (int32_t i = 0; i < file->GetMappedStreamCount(); ++i)
        if (std::find(wanted.begin(), wanted.end(), file->GetMappedStream(i)) == wanted.end())
            wanted.push_back(file->GetMappedStream(i));
    // The first stream that cannot be made ends the loop, but the source still counts as open with
    // the streams it has.
    for (const CSrcStream* s : wanted)
        if (s && (s->m_uFlags & CSrcStream::FLAG_CREATED) && !AddVideoTextStream(s->m_Ids))
            break;
    return RC_OK;
}

int64_t QuickTimeReader::GetDuration() const
{
    const int64_t movie = GetMovieDuration();
    // The unset marker is passed through unchanged rather than compared, since m_llPlayEnd keeps
    // its value after Close.
    return movie == DURATION_NOT_SET ? movie : std::max(movie, m_llPlayEnd);
}

int64_t QuickTimeReader::GetMovieDuration() const
{
    if (!m_pMovie)
        return DURATION_NOT_SET;
    const int64_t scale = qtml::GetMovieTimeScale(m_pMovie);
    if (scale <= 0)
        return DURATION_NOT_SET;
    const int64_t duration = qtml::GetMovieDuration(m_pMovie);
    // Microseconds, multiplied in 128 bits so that a long movie cannot overflow: 1500 units at 600
    // per second give 2500000.
    return static_cast<int64_t>(static_cast<__int128>(duration) * 1000000 / scale);
}

bool QuickTimeReader::CreateStreams()
{
    const int32_t tracks = qtml::GetMovieTrackCount(m_pMovie);
    for (int32_t i = 0; i < tracks; ++i) {
        // The toolbox counts tracks from 1, while the streams and their ids count from 0.
        const qtml::Track track = qtml::GetMovieIndTrack(m_pMovie, i + 1);
        qtml::OSType type = 0;
        if (!track || qtml::GetMediaHandlerDescription(qtml::GetTrackMedia(track), &type) != qtml::noErr)
            continue;
        std::unique_ptr<QuickTimeStreamIn> stream;
        if (type == qtml::SoundMediaType)
            stream = std::make_unique<QuickTimeAudioStreamIn>(m_pMovie, i);
        else if (type == qtml::TextMediaType)
            stream = std::make_unique<QuickTimeTextStreamIn>(m_pMovie, i);
        else if (type == qtml::VideoMediaType)
            stream = std::make_unique<QuickTimeVideoOnlyStreamIn>(m_pMovie, i);
        // A track of another media type, or one that does not open, is left out without failing
        // the file. The file fails only when no stream remains.
        if (!stream || !stream->Open(track))
            continue;
        bool registered = true;
        // Text needs no codec, so it stays registered; a sound or video stream whose codec the
        // engine refuses is dropped.
        if (m_pQTEngine) {
            if (auto* video = dynamic_cast<QuickTimeVideoStreamIn*>(stream.get()))
                registered = m_pQTEngine->RegisterInputVideoCodec(*this, qtml::kImageDecompressorType, video->GetCodec());
            else if (auto* audio = dynamic_cast<QuickTimeAudioStreamIn*>(stream.get()))
                registered = m_pQTEngine->RegisterInputAudioCodec(*this, qtml::kSoundDecompressorType, audio->GetFormat());
        }
        if (!registered)
            continue;
        AddStream(stream.get());
        m_Owned.push_back(std::move(stream));
    }
    // Needs the complete list, hence a second pass: with a movie of 10 s and sound ending at 10.4
    // s, every stream is given 10.4 s.
    m_llPlayEnd = GetMovieDuration();
    for (const auto& s : m_Owned)
        m_llPlayEnd = std::max(m_llPlayEnd, s->GetEndTime());
    for (const auto& s : m_Owned)
        s->SetPlayEnd(m_llPlayEnd);
    return !m_Owned.empty();
}

bool QuickTimeReader::AddVideoTextStream(const std::vector<uint32_t>& trackIndexes)
{
    if (!m_pMovie)
        return false;
    const int32_t tracks = qtml::GetMovieTrackCount(m_pMovie);
    // The new stream renders the movie itself, so whatever is enabled gets drawn; the tracks start
    // disabled and the listed ones are switched on below.
    for (int32_t i = 1; i <= tracks; ++i)
        qtml::SetTrackEnabled(qtml::GetMovieIndTrack(m_pMovie, i), false);
    qtml::Track video = nullptr;
    int32_t videoIndex = -1;
    for (const uint32_t index : trackIndexes) {
        if (index >= static_cast<uint32_t>(tracks))
            continue;
        const qtml::Track track = qtml::GetMovieIndTrack(m_pMovie, static_cast<int32_t>(index) + 1);
        qtml::SetTrackEnabled(track, true);
        qtml::OSType type = 0;
        if (qtml::GetMediaHandlerDescription(qtml::GetTrackMedia(track), &type) == qtml::noErr &&
            type == qtml::VideoMediaType) {
            video = track;
            videoIndex = static_cast<int32_t>(index);
        }
    }
    if (!video)
        return false;
    auto stream = std::make_unique<QuickTimeVideoTextStreamIn>(m_pMovie, videoIndex);
    if (!stream->Open(video))
        return false;
    // Taken before the push_back, so it equals the position the stream is about to get in m_Owned.
    stream->SetIndex(static_cast<int32_t>(m_Owned.size()));
    stream->SetMadeFrom(trackIndexes);
    stream->SetPlayEnd(m_llPlayEnd);
    AddStream(stream.get());
    m_Owned.push_back(std::move(stream));
    return true;
}

QuickTimeStreamIn* QuickTimeReader::StreamOf(CAVInputStream* stream) const
{
    // Compares addresses without touching the argument, so a null or foreign pointer simply finds
    // nothing.
    for (const auto& s : m_Owned)
        if (s.get() == stream)
            return s.get();
    return nullptr;
}

// A stream that stopped at a sample it could not read ends in a failure, not at its end: a file
// cut short must not convert or play as a whole one.
int32_t QuickTimeReader::ReadResult(QuickTimeStreamIn& stream, MediaSample* sample)
{
    if (stream.Read(sample) >= 0)
        return RC_OK;
    return stream.ReadFailed() ? RC_FAIL : RC_END_OF_FILE;
}

int32_t QuickTimeReader::ReadNextSample(CAVInputStream*& stream, MediaSample*, MediaSample* sample)
{
    stream = nullptr;
    if (!sample)
        return RC_FAIL;
    QuickTimeStreamIn* next = nullptr;
    // The earliest next time wins, and on a tie the stream created first. An ended stream is
    // parked at the playing end, so it is picked only when no other stream is due before that; its
    // read then reports the end.
    for (const auto& s : m_Owned)
        if (!next || s->m_llNextSampleTime < next->m_llNextSampleTime)
            next = s.get();
    if (!next)
        return RC_FAIL;
    if (next->GetType() != STREAM_TYPE_VIDEO && next->GetType() != STREAM_TYPE_AUDIO)
        return RC_EMPTY_SLOT;
    stream = next;
    return ReadResult(*next, sample);
}

int32_t QuickTimeReader::ReadStreamSample(CAVInputStream* stream, MediaSample* sample)
{
    QuickTimeStreamIn* s = StreamOf(stream);
    if (!s || !sample)
        return RC_EMPTY_SLOT;
    const int32_t type = s->GetType();
    if (type != STREAM_TYPE_VIDEO && type != STREAM_TYPE_AUDIO && type != STREAM_TYPE_3GPPTEXT)
        return RC_EMPTY_SLOT;
    return ReadResult(*s, sample);
}

int32_t QuickTimeReader::Seek(int64_t position)
{
    if (m_Owned.empty())
        return RC_EMPTY_SLOT;
    // The first refusal ends the loop, with the streams before it already moved to the new
    // position.
    for (const auto& s : m_Owned)
        if (s->Seek(position) < 0)
            return RC_CANNOT_SEEK;
    return RC_OK;
}

} // namespace bnx
