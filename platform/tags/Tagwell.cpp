/*
 * Builds one metadata record for a media file from up to three sources, in falling order of
 * precedence for the text fields: the tag TagLib finds, then, for movie files, the classic
 * user-data texts, which fill only fields still empty. Stream facts from libavformat supply bit
 * rate, duration and picture size, with TagLib's audio properties as the fallback. The file
 * extension picks the TagLib class, and the class of the opened file later decides where ratings
 * and pictures are looked for. The manager owns the record, and the next read replaces it.
 */
#include "platform/tags/Tagwell.h"

#include <filesystem>
#include <optional>
#include <string_view>

#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/popularimeterframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "platform/tags/Id3v2Scan.h"
#include "platform/tags/MovieMetadata.h"
#include "platform/tags/StreamFacts.h"
#include "platform/win/CodePage.h"

namespace tagwell {

namespace {

using platform::tags::Id3v2Scan;

// StreamOnly kinds get no tag parser and rely on the stream probe alone; Other leaves the choice
// of parser to TagLib.
enum class Kind { Mpeg, Asf, Mp4, Flac, Ogg, Wav, StreamOnly, Other };

struct ExtensionKind {
    std::string_view extension;
    Kind kind;
};

// TagLib guesses by extension too, but knows neither .mov, .3gp nor .wmv; this table decides.
constexpr ExtensionKind kKinds[] = {
    {".mp3", Kind::Mpeg}, {".mp2", Kind::Mpeg},  {".mpga", Kind::Mpeg},
    {".wma", Kind::Asf},  {".wmv", Kind::Asf},   {".asf", Kind::Asf},
    {".mp4", Kind::Mp4},  {".m4a", Kind::Mp4},   {".m4v", Kind::Mp4},  {".m4b", Kind::Mp4},
    {".mov", Kind::Mp4},  {".qt", Kind::Mp4},    {".3gp", Kind::Mp4},  {".3g2", Kind::Mp4},
    {".flac", Kind::Flac},
    {".ogg", Kind::Ogg},  {".oga", Kind::Ogg},   {".ogv", Kind::Ogg},  {".opus", Kind::Ogg},
    {".wav", Kind::Wav},
    {".mpg", Kind::StreamOnly}, {".mpeg", Kind::StreamOnly}, {".mpe", Kind::StreamOnly},
    {".m1v", Kind::StreamOnly}, {".m2v", Kind::StreamOnly},  {".vob", Kind::StreamOnly},
    {".ts", Kind::StreamOnly},  {".m2ts", Kind::StreamOnly},
};

Kind KindOf(const std::filesystem::path& path)
{
    // The extension is lowered before an exact comparison, so table entries must be lower case and
    // include the dot: "Song.MP3" matches ".mp3".
    const std::string extension = platform::win::AsciiLower(path.extension().string());
    for (const auto& entry : kKinds) {
        if (entry.extension == extension)
            return entry.kind;
    }
    return Kind::Other;
}

std::string Utf8(const TagLib::String& text) { return text.to8Bit(true); }

std::string FirstProperty(const TagLib::PropertyMap& properties, const char* key)
{
    // A property can hold several values; the first one is used, and a missing key or an empty
    // list gives an empty string.
    const auto it = properties.find(key);
    if (it == properties.end() || it->second.isEmpty())
        return {};
    return Utf8(it->second.front());
}

// Keeps the first picture offered, or a later one marked as the front cover.
class PictureChoice {
public:
    void Offer(const TagLib::ByteVector& bytes, bool frontCover)
    {
        // Empty data is refused before the flags are touched, so an empty front cover cannot block
        // a real picture. Offered a back cover, a front cover and a second front cover, the class
        // ends with the first front cover.
        if (bytes.isEmpty() || m_front || (m_any && !frontCover))
            return;
        m_bytes.assign(bytes.begin(), bytes.end());
        m_any = true;
        m_front = frontCover;
    }
    // Moves the bytes out but leaves the flags set, so it belongs after the last Offer.
    std::vector<uint8_t> Take() { return std::move(m_bytes); }

private:
    std::vector<uint8_t> m_bytes;
    bool m_any = false;
    bool m_front = false;
};

void ReadId3v2Extras(TagLib::ID3v2::Tag* tag, CMetaData& record, PictureChoice& pictures)
{
    if (!tag)
        return;
    for (TagLib::ID3v2::Frame* frame : tag->frameList("APIC")) {
        if (auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame))
            pictures.Offer(apic->picture(),
                           apic->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    }
    // Of several POPM frames only the first counts. Its rating is stored as it stands, from 0 to
    // 255, and is not brought to a scale shared with the ASF rating.
    const TagLib::ID3v2::FrameList popm = tag->frameList("POPM");
    if (!popm.isEmpty()) {
        if (auto* rating = dynamic_cast<TagLib::ID3v2::PopularimeterFrame*>(popm.front()))
            record.rating = rating->rating();
    }
}

void ReadXiphPictures(TagLib::Ogg::XiphComment* comment, PictureChoice& pictures)
{
    if (!comment)
        return;
    for (TagLib::FLAC::Picture* picture : comment->pictureList())
        pictures.Offer(picture->data(), picture->type() == TagLib::FLAC::Picture::FrontCover);
}

// Ratings and pictures live in each format's own tag.
void ReadFormatExtras(TagLib::File* file, CMetaData& record)
{
    PictureChoice pictures;
    // The casts test the class OpenTagFile created or TagLib guessed, not the extension. A file of
    // a class not listed here keeps its rating untouched and gets an empty picture.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
        ReadId3v2Extras(mpeg->hasID3v2Tag() ? mpeg->ID3v2Tag() : nullptr, record, pictures);
    } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        ReadId3v2Extras(wav->hasID3v2Tag() ? wav->ID3v2Tag() : nullptr, record, pictures);
    } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(file)) {
        TagLib::ASF::Tag* tag = asf->tag();
        const TagLib::ASF::AttributeList rating = tag->attribute("WM/SharedUserRating");
        if (!rating.isEmpty())
            record.rating = static_cast<int32_t>(rating.front().toUInt());
        for (const TagLib::ASF::Attribute& attribute : tag->attribute("WM/Picture")) {
            const TagLib::ASF::Picture picture = attribute.toPicture();
            if (picture.isValid())
                pictures.Offer(picture.picture(),
                               picture.type() == TagLib::ASF::Picture::FrontCover);
        }
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        // MP4 cover art carries no front-cover mark, so each picture is offered as ordinary and
        // the first one with data wins.
        if (mp4->hasMP4Tag() && mp4->tag()->contains("covr")) {
            for (const TagLib::MP4::CoverArt& art : mp4->tag()->item("covr").toCoverArtList())
                pictures.Offer(art.data(), false);
        }
    } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        // The FLAC picture blocks are offered before those in the Xiph comment, so they win unless
        // only the comment has a front cover.
        for (TagLib::FLAC::Picture* picture : flac->pictureList())
            pictures.Offer(picture->data(), picture->type() == TagLib::FLAC::Picture::FrontCover);
        ReadXiphPictures(flac->xiphComment(), pictures);
    } else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
        ReadXiphPictures(vorbis->tag(), pictures);
    } else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
        ReadXiphPictures(opus->tag(), pictures);
    } else if (auto* oggFlac = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) {
        ReadXiphPictures(oggFlac->tag(), pictures);
    }
    record.picture = pictures.Take();
}

// Opens the file with the TagLib class its kind calls for; a null reference when TagLib cannot
// read it.
TagLib::FileRef OpenTagFile(const std::filesystem::path& path, Kind kind)
{
    const char* name = path.c_str();
    // The unique pointer frees a rejected parser when the next attempt replaces it, and on the
    // early returns.
    std::unique_ptr<TagLib::File> file;
    switch (kind) {
    case Kind::Mpeg: file = std::make_unique<TagLib::MPEG::File>(name, true); break;
    case Kind::Asf: file = std::make_unique<TagLib::ASF::File>(name, true); break;
    case Kind::Mp4: file = std::make_unique<TagLib::MP4::File>(name, true); break;
    case Kind::Flac: file = std::make_unique<TagLib::FLAC::File>(name, true); break;
    case Kind::Wav: file = std::make_unique<TagLib::RIFF::WAV::File>(name, true); break;
    case Kind::Ogg:
        // These extensions name a container, not a codec, so the Vorbis, Opus and FLAC readers are
        // tried in turn. If all three refuse, the last, invalid one is turned into a null
        // reference below.
        file = std::make_unique<TagLib::Ogg::Vorbis::File>(name, true);
        if (!file->isValid())
            file = std::make_unique<TagLib::Ogg::Opus::File>(name, true);
        if (!file->isValid())
            file = std::make_unique<TagLib::Ogg::FLAC::File>(name, true);
        break;
    case Kind::StreamOnly: return TagLib::FileRef();
    case Kind::Other: return TagLib::FileRef(name, true); // TagLib guesses from name and content
    }
    if (!file->isValid())
        return TagLib::FileRef();
    return TagLib::FileRef(file.release()); // the reference owns the file from here
}

// The tag that holds a file's common fields: a WAV file without ID3v2 keeps them in RIFF INFO.
const TagLib::Tag* CommonTag(TagLib::File& file)
{
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(&file)) {
        // ID3v2 wins when a WAV file has both tags; with neither, the file's default tag is
        // returned.
        if (!wav->hasID3v2Tag() && wav->hasInfoTag())
            return wav->InfoTag();
    }
    return file.tag();
}

// Whether TagLib found anything in the file: tags, or audio it can measure.
bool HasContent(TagLib::File& file)
{
    const TagLib::Tag* tag = CommonTag(file);
    const TagLib::AudioProperties* audio = file.audioProperties();
    // An untagged file still counts when its sample rate is known, and a tagged one counts without
    // any audio.
    return (tag && !tag->isEmpty()) || (audio && audio->sampleRate() > 0);
}

// Classic QuickTime movies keep their texts as © user-data entries, which TagLib's MP4 tag skips.
void ReadMovieUserData(const std::filesystem::path& path, CMetaData& record)
{
    using platform::tags::FourCC;
    const auto items = platform::tags::ReadMovieMetadata(path);
    if (!items)
        return;
    // Some literals are split because a hex escape takes every hex digit after it: the A of ART,
    // or the d of day, would otherwise become part of the escape. Each key is paired with the
    // record member it fills.
    const std::pair<uint32_t, std::string CMetaData::*> keys[] = {
        {FourCC("\xA9nam"), &CMetaData::title},    {FourCC("\xA9" "ART"), &CMetaData::artist},
        {FourCC("\xA9" "alb"), &CMetaData::album}, {FourCC("\xA9gen"), &CMetaData::genre},
        {FourCC("\xA9wrt"), &CMetaData::composer}, {FourCC("\xA9" "cmt"), &CMetaData::comment},
        {FourCC("\xA9" "day"), &CMetaData::year},  {FourCC("\xA9lyr"), &CMetaData::lyrics},
        {FourCC("\xA9" "des"), &CMetaData::description},
    };
    for (const platform::tags::MovieMetaItem& item : *items) {
        for (const auto& [key, entry] : keys) {
            // Filling only empty fields gives TagLib's values precedence, and among repeated keys
            // the first one with text. Item lists come before user-data texts in the walk, so they
            // win over them too.
            if (item.key == key && (record.*entry).empty())
                record.*entry = std::string(item.value.begin(), item.value.end());
        }
    }
    // "2009-05-01" becomes "2009"; a shorter text stays as it is.
    if (record.year.size() > 4)
        record.year.resize(4); // a date: keep its year
}

void ReadTags(TagLib::File& file, CMetaData& record)
{
    if (const TagLib::Tag* tag = CommonTag(file)) {
        record.title = Utf8(tag->title());
        record.artist = Utf8(tag->artist());
        record.album = Utf8(tag->album());
        record.genre = Utf8(tag->genre());
        record.comment = Utf8(tag->comment());
        // A year of 0 means none is set; leaving the field empty lets ReadMovieUserData fill it
        // later.
        if (tag->year() > 0)
            record.year = std::to_string(tag->year());
        record.track = static_cast<int32_t>(tag->track());
    }
    // The pointers differ only when CommonTag fell back to RIFF INFO, and then the properties must
    // come from that same tag. A null tag compares equal, so it is not dereferenced here.
    const TagLib::PropertyMap properties =
        CommonTag(file) == file.tag() ? file.properties() : CommonTag(file)->properties();
    record.composer = FirstProperty(properties, "COMPOSER");
    record.beatsPerMinute = FirstProperty(properties, "BPM");
    record.keywords = FirstProperty(properties, "KEYWORDS");
    record.description = FirstProperty(properties, "DESCRIPTION");
    record.lyrics = FirstProperty(properties, "LYRICS");
    // This has to follow both assignments, as it copies the comment only when no DESCRIPTION
    // property was found.
    if (record.description.empty() && dynamic_cast<TagLib::ASF::File*>(&file))
        record.description = record.comment; // ASF keeps its description where others comment
    ReadFormatExtras(&file, record);
}

int32_t Clamp32(int64_t value)
{
    // Values are held between 0 and INT32_MAX: 3,000,000,000 becomes 2,147,483,647 and -5 becomes
    // 0.
    return value > INT32_MAX ? INT32_MAX : value < 0 ? 0 : static_cast<int32_t>(value);
}

} // namespace

CMetaDataManager::CMetaDataManager() = default;
CMetaDataManager::~CMetaDataManager() = default;

const CMetaData* CMetaDataManager::ReadMetaData(const std::u16string& path)
{
    // Converts the path and hands over to the UTF-8 overload, so the same result and lifetime
    // rules hold.
    return ReadMetaData(platform::win::Utf16ToUtf8(path));
}

const CMetaData* CMetaDataManager::ReadMetaData(const std::string& pathText)
{
    // Dropping the old record first means a failed read leaves none behind; pointers returned by
    // earlier calls are invalid from here on.
    m_record.reset();
    const std::filesystem::path path(pathText);
    std::error_code error;
    // The error code overloads report failure without throwing. A failed file_size returns the
    // largest value, not 0, which is why the error is tested as well.
    if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) == 0
        || error)
        return nullptr;

    // An ID3v2 tag whose sizes do not hold together marks a damaged file: refuse it whole rather
    // than show whatever part a parser made of it.
    if (platform::tags::ScanId3v2File(path).verdict == Id3v2Scan::Verdict::Malformed)
        return nullptr;

    // The record is built locally and reaches the member only on success, so the early returns
    // below leave the manager empty.
    auto record = std::make_unique<CMetaData>();
    const Kind kind = KindOf(path);
    // The reference owns the TagLib file, so it must outlive the raw pointer taken from it, which
    // is used down to the audio fallback.
    const TagLib::FileRef ref = OpenTagFile(path, kind);
    TagLib::File* file = ref.isNull() || !HasContent(*ref.file()) ? nullptr : ref.file();
    if (file)
        ReadTags(*file, *record);
    // Runs after ReadTags because it fills gaps only, and also runs when TagLib found nothing
    // usable.
    if (kind == Kind::Mp4)
        ReadMovieUserData(path, *record);

    if (const auto facts = platform::tags::ProbeStreamFacts(path)) {
        // The sum of the stated stream rates is preferred; the rate over the whole file stands in
        // when no stream states one.
        record->bitRate = Clamp32(facts->streamBitRate > 0 ? facts->streamBitRate : facts->fileBitRate);
        record->sampleRate = facts->sampleRate;
        // Whole seconds, rounded down: 3,999,999 microseconds give 3.
        record->durationSeconds = facts->durationMicroseconds / 1'000'000;
        record->audioCodec = facts->audioCodec;
        record->width = facts->width;
        record->height = facts->height;
    } else if (!file) {
        // Neither TagLib nor libavformat could make anything of the file. With tags alone the
        // record is still returned, its stream fields left unset if there are no audio properties
        // either.
        return nullptr;
    } else if (const TagLib::AudioProperties* audio = file->audioProperties()) {
        // TagLib gives kilobits per second, so 320 becomes 320,000; widening first keeps the
        // product from overflowing before the clamp.
        record->bitRate = Clamp32(int64_t(audio->bitrate()) * 1000);
        record->sampleRate = audio->sampleRate();
        record->durationSeconds = audio->lengthInSeconds();
    }
    m_record = std::move(record);
    return m_record.get();
}

} // namespace tagwell
