#include "foundation/tags/MetaDataMP3.h"

#include <id3/tag.h>

#include "foundation/tags/GenreNames.h"
#include "platform/tags/Id3v2Frames.h"
#include "platform/tags/Id3v2Scan.h"
#include "platform/tags/StreamFacts.h"
#include "platform/win/CodePage.h"

using platform::tags::Id3v2Scan;

namespace {

// ID3v1, ID3v2, Lyrics3 v2 and MusicMatch.
constexpr flags_t kTagTypes = ID3TT_ID3V1 | ID3TT_ID3V2 | ID3TT_LYRICS3V2 | ID3TT_MUSICMATCH;
static_assert(kTagTypes == 27);

struct FrameEntry {
    ID3_FrameID id;
    const char* v24Id; // the same frame in version 2.4 spelling, as TagLib names it
    std::string CMetaData::*entry;
};

const FrameEntry kFrames[] = {
    {ID3FID_TITLE, "TIT2", &CMetaData::title},
    {ID3FID_LEADARTIST, "TPE1", &CMetaData::artist},
    {ID3FID_ALBUM, "TALB", &CMetaData::album},
    {ID3FID_COMPOSER, "TCOM", &CMetaData::composer},
    {ID3FID_COPYRIGHT, "TCOP", &CMetaData::copyright},
    {ID3FID_COMMENT, "COMM", &CMetaData::comment},
    {ID3FID_USERTEXT, "TXXX", &CMetaData::userText},
    {ID3FID_YEAR, "TDRC", &CMetaData::year},
    {ID3FID_TRACKNUM, "TRCK", &CMetaData::track},
    {ID3FID_ORIGARTIST, "TOPE", &CMetaData::originalArtist},
    {ID3FID_WWWUSER, "WXXX", &CMetaData::url},
    {ID3FID_ENCODEDBY, "TENC", &CMetaData::encodedBy},
    {ID3FID_BPM, "TBPM", &CMetaData::beatsPerMinute},
};

// id3lib keeps UTF-16 text as big-endian bytes (the byte-order mark consumed); Size() counts bytes.
std::string Utf16BigEndianToUtf8(const uint8_t* bytes, size_t size)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>((bytes[i] << 8) | bytes[i + 1]);
        if (unit == 0)
            break;
        text += unit;
    }
    return platform::win::Utf16ToUtf8(text);
}

// ISO-8859-1: every byte is the code point of the same number.
std::string Latin1ToUtf8(const char* text)
{
    std::u16string wide;
    for (; *text; ++text)
        wide += static_cast<char16_t>(static_cast<uint8_t>(*text));
    return platform::win::Utf16ToUtf8(wide);
}

std::string FieldText(const ID3_Field& field)
{
    switch (field.GetEncoding()) {
    case ID3TE_UTF16:
    case ID3TE_UTF16BE: {
        const unicode_t* raw = field.GetRawUnicodeText();
        return raw ? Utf16BigEndianToUtf8(reinterpret_cast<const uint8_t*>(raw), field.Size())
                   : std::string();
    }
    case ID3TE_UTF8: {
        const char* raw = field.GetRawText();
        return raw ? std::string(raw) : std::string();
    }
    default: {
        const char* raw = field.GetRawText();
        return raw ? Latin1ToUtf8(raw) : std::string();
    }
    }
}

bool AllDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Whether id3lib, given the tag alone, finds any of its frames.
bool Id3libReadsVersion2Frames(const std::string& path)
{
    ID3_Tag tag;
    tag.Link(path.c_str(), ID3TT_ID3V2);
    return tag.NumFrames() > 0;
}

} // namespace

CMetaDataMP3::CMetaDataMP3() = default;

CMetaDataMP3::~CMetaDataMP3() = default;

CMetaDataMP3::Genre CMetaDataMP3::GenreFromTcon(const std::string& tcon)
{
    Genre genre;
    genre.id = tcon;
    if (tcon.empty())
        return genre;
    if (tcon.front() != '(') {
        genre.name = tcon;
        return genre;
    }
    const size_t close = tcon.find(')');
    genre.id = tcon.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    // Only a number names an ID3v1 genre. "(RX)" (remix) and "(CR)" (cover) are refinements of
    // version 2.3, not genre 0 "Blues".
    if (genre.id == "RX")
        genre.name = "Remix";
    else if (genre.id == "CR")
        genre.name = "Cover";
    else if (AllDigits(genre.id) && genre.id.size() <= 9)
        genre.name = Id3v1GenreName(std::stoll(genre.id));
    return genre;
}

std::string CMetaDataMP3::FrameText(int frameId, const char* v24Id) const
{
    if (m_v2Texts) {
        const auto it = m_v2Texts->find(v24Id);
        if (it != m_v2Texts->end()) {
            if (frameId == ID3FID_YEAR)
                return it->second.substr(0, 4); // TDRC holds a date; TYER held its year
            if (frameId == ID3FID_CONTENTTYPE && (AllDigits(it->second) || it->second == "RX"
                                                  || it->second == "CR"))
                return "(" + it->second + ")"; // TagLib strips the parentheses of a reference
            return it->second;
        }
    }
    const ID3_Frame* frame = m_pTag->Find(static_cast<ID3_FrameID>(frameId));
    if (!frame)
        return {};
    const ID3_Field* field = frame->GetField(frameId == ID3FID_WWWUSER ? ID3FN_URL : ID3FN_TEXT);
    return field ? FieldText(*field) : std::string();
}

CMetaData::HRESULT CMetaDataMP3::ReadMetaData(const std::string& filePath)
{
    m_pTag.reset();
    m_v2Texts.reset();
    ClearRecord();
    path = filePath;

    const Id3v2Scan scan = platform::tags::ScanId3v2File(filePath);
    if (scan.verdict == Id3v2Scan::Verdict::Malformed)
        return platform::com::E_FAIL;

    // id3lib must not see a tag it would walk differently from the check (stray bytes after the
    // frames, an extended header) or one holding compressed frames.
    const bool hideVersion2 = scan.compressedFrames || scan.strayData || scan.extendedHeader;
    m_pTag = std::make_unique<ID3_Tag>();
    m_pTag->Link(filePath.c_str(),
                 static_cast<flags_t>(hideVersion2 ? kTagTypes & ~ID3TT_ID3V2 : kTagTypes));
    if (scan.verdict == Id3v2Scan::Verdict::Sound
        && (hideVersion2 || (scan.majorVersion == 4 && !Id3libReadsVersion2Frames(filePath))))
        m_v2Texts = platform::tags::ReadId3v2FrameTexts(filePath);

    for (const FrameEntry& frame : kFrames)
        this->*frame.entry = FrameText(frame.id, frame.v24Id);
    const std::string tcon = FrameText(ID3FID_CONTENTTYPE, "TCON");
    const Genre parsed = GenreFromTcon(tcon);
    genreId = parsed.id;
    genre = parsed.name;

    bool haveStream = false;
    const auto facts = platform::tags::ProbeStreamFacts(filePath);
    if (facts && facts->mpegAudio) {
        bitRate = static_cast<int32_t>(facts->audioBitRate);
        sampleRate = facts->sampleRate;
        duration = facts->durationMicroseconds / 1'000'000; // whole seconds
        haveStream = true;
    } else if (const Mp3_Headerinfo* header = facts ? nullptr : m_pTag->GetMp3HeaderInfo()) {
        // libavformat could not open the file at all; a file it knows as something else (a
        // RealMedia file) has no MPEG header to report.
        bitRate = header->bitrate > 0 ? static_cast<int32_t>(header->bitrate) : 0;
        sampleRate = static_cast<int32_t>(header->frequency);
        duration = header->time;
        haveStream = true;
    }

    const bool haveTags = m_pTag->NumFrames() > 0 || (m_v2Texts && !m_v2Texts->empty());
    if (!haveTags && !haveStream) {
        ClearRecord();
        return platform::com::E_FAIL;
    }
    return platform::com::S_OK;
}
