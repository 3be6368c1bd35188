// libqtml.so: the toolbox's start-up, Gestalt, the component list and file records.
#include "platform/quicktime/lib/Library.h"
#include "platform/win/MediaFileOpen.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace qtml {

// Start-up, component enumeration and file typing, plus the exported call that hands the library's
// functions to a caller. QTMLGetEntryPoints checks the version, clears the caller's table and lets
// each part fill in its own entries. The first Initialize builds the component list under g_lock
// and the matching last Terminate clears it; FindNextComponent and GetComponentInfo search that
// list under the same lock, so handles they returned are dead after that Terminate. File typing
// keeps no shared state: it reads atom heads from the path in an FSSpec.
struct ComponentRecord {
    ComponentDescription description;
    std::string name;
};

namespace lib {

namespace {

// Guards g_components and the start and stop transitions; the atomics below can be read without
// it.
std::mutex g_lock;
std::atomic<int> g_initialised{0};
std::atomic<uint32_t> g_version{0};
std::atomic<int> g_movies{0};
// Records are held by pointer so their addresses, which callers keep as Component handles, stay
// put while the vector grows.
std::vector<std::unique_ptr<ComponentRecord>> g_components;

// The QuickTime FourCCs this toolbox knows, in the order FindNextComponent lists them.
constexpr const char* kVideoFourCCs[] = {
    "raw ", "cvid", "smc ", "rle ", "rpza", "yuv2", "jpeg", "mjpa", "mjpb", ".SGI", "8BPS", "PNTG", "gif ",
    "kpcd", "qdgx", "avr ", "dmb1", "WRLE", "WRAW", "path", "qdrw", "ripl", "fire", "clou", "h261", "h263",
    "s263", "dvc ", "dvcp", "dvpp", "base", "flic", "tga ", "png ", "tiff", "yuvu", "yuvs", "cmyk", "msvc",
    "SVQ1", "SVQ3", "IV41", "mp4v", "avc1", "b64a", "b48r", "b32a", "b16g", "myuv", "y420", "syv9", "2vuy",
    "v308", "v408", "v216", "v210", "v410", "r408", "mjp2", "pxlt", "hvc1", "apcn", "apch", "ap4h", "mp2v",
};
constexpr const char* kAudioFourCCs[] = {
    "raw ", "twos", "sowt", "fl32", "fl64", "in24", "in32", "23ni", "MAC3", "MAC6", "ima4", "ulaw",
    "alaw", "QDM2", "Qclp", "alac", "mp4a", "samr", "sawb", ".mp3", "ac-3", "lpcm",
};

void AddComponent(OSType type, OSType subtype, AVCodecID id)
{
    // The first record for a type and subtype wins, so a FourCC that comes up twice for one type
    // is listed once.
    for (const auto& c : g_components)
        if (c->description.componentType == type && c->description.componentSubType == subtype)
            return;
    auto record = std::make_unique<ComponentRecord>();
    record->description.componentType = type;
    record->description.componentSubType = subtype;
    record->description.componentManufacturer = FourCC("appl");
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    // Falls back from the long name to the short one, and to an empty name when FFmpeg has no
    // descriptor for the codec.
    record->name = d && d->long_name ? d->long_name : (d ? d->name : "");
    g_components.push_back(std::move(record));
}

OSType Brand(const char* s)
{
    // Going through uint8_t keeps a character above 0x7F from sign-extending into the higher
    // bytes.
    return (OSType{static_cast<uint8_t>(s[0])} << 24) | (OSType{static_cast<uint8_t>(s[1])} << 16) |
           (OSType{static_cast<uint8_t>(s[2])} << 8) | OSType{static_cast<uint8_t>(s[3])};
}

// The file type a major (or compatible) brand stands for; 0 for a brand of no known family.
OSType FileTypeOfBrand(OSType brand)
{
    // Split into characters so whole families can match by prefix: '3gp6' gives '3gpp', '3g2a'
    // gives '3gp2' and 'iso6' gives 'mpg4'.
    const char c[5] = {static_cast<char>(brand >> 24), static_cast<char>(brand >> 16), static_cast<char>(brand >> 8),
                       static_cast<char>(brand), 0};
    if (brand == FourCC("qt  "))
        return FourCC("MooV");
    if (brand == FourCC("M4A ") || brand == FourCC("M4B ") || brand == FourCC("M4P "))
        return FourCC("M4A ");
    if (brand == FourCC("M4V ") || brand == FourCC("M4VH") || brand == FourCC("M4VP"))
        return FourCC("M4V ");
    if (brand == FourCC("MSNV"))
        return FourCC("MSNV");
    if (brand == FourCC("kddi"))
        return FourCC("kddi");
    if (brand == FourCC("mmp4") || (c[0] == '3' && c[1] == 'g' && (c[2] == 'p' || c[2] == 'e' || c[2] == 'g' || c[2] == 's')))
        return FourCC("3gpp");
    if (c[0] == '3' && c[1] == 'g' && c[2] == '2')
        return FourCC("3gp2");
    if (brand == FourCC("isom") || brand == FourCC("mp41") || brand == FourCC("mp42") || brand == FourCC("avc1") ||
        brand == FourCC("mp71") || brand == FourCC("dash") || (c[0] == 'i' && c[1] == 's' && c[2] == 'o'))
        return FourCC("mpg4");
    return 0;
}

uint32_t ReadBE32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reads the file's top-level atoms: the type from 'ftyp', 'MooV' for a movie without one, 0 for
// a file that holds no movie.
OSErr FileTypeOfFile(const std::string& path, OSType* type)
{
    const int fd = platform::win::OpenMediaFileForReading(path);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? fnfErr : paramErr;
    // From here the stream owns the descriptor and fclose closes both; only a failed fdopen leaves
    // it to be closed by hand.
    FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return fnfErr;
    }
    *type = 0;
    uint64_t at = 0;
    bool first = true;
    // A bounded walk: a file of ever so many tiny atoms ends it rather than a long scan.
    for (int atoms = 0; atoms < 4096; ++atoms) {
        uint8_t head[16];
        // A failed seek or a short read is taken as the end of the file, not as an error: the type
        // found so far stands.
        if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 || std::fread(head, 1, 8, f) != 8)
            break;
        uint64_t size = ReadBE32(head);
        const OSType kind = ReadBE32(head + 4);
        uint32_t headSize = 8;
        if (size == 1) {
            if (std::fread(head + 8, 1, 8, f) != 8)
                break;
            size = (uint64_t{ReadBE32(head + 8)} << 32) | ReadBE32(head + 12);
            headSize = 16;
        }
        // The brand is looked for only in the file's first atom, and it settles the type without a
        // look for 'moov'.
        if (first && kind == FourCC("ftyp")) {
            uint8_t body[64] = {};
            // At most 64 bytes of the body are read: the major brand, the minor version and up to
            // 14 compatible brands.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(size > headSize ? size - headSize : 0, sizeof body));
            const size_t got = std::fread(body, 1, want, f);
            if (got >= 4) {
                // The major brand is tried first, then the compatible ones from byte 8 in file
                // order, skipping the version at byte 4. An unknown major followed by 'isom' and
                // '3gp4' gives 'mpg4', since 'isom' comes first.
                OSType found = FileTypeOfBrand(ReadBE32(body));
                for (size_t i = 8; !found && i + 4 <= got; i += 4)
                    found = FileTypeOfBrand(ReadBE32(body + i));
                *type = found ? found : FourCC("mpg4");
            }
            break;
        }
        first = false;
        if (kind == FourCC("moov")) {
            *type = FourCC("MooV");
            break;
        }
        // Size 0 means the atom runs to the end of the file, so nothing follows it; a size below
        // its own header could not move the walk past that header.
        if (size == 0 || size < headSize)
            break;
        at += size;
    }
    std::fclose(f);
    return noErr;
}

OSErr Initialize(int32_t /*flags*/, uint32_t version)
{
    std::lock_guard lock(g_lock);
    // Calls nest: later ones only raise the count and their version is ignored. The count rises
    // before the list is built, but a thread that already sees Initialised() still waits on g_lock
    // in FindNextComponent until the list is complete.
    if (g_initialised++ == 0) {
        av_log_set_level(AV_LOG_QUIET);
        g_version = version;
        BuildComponents();
    }
    return noErr;
}

void Terminate()
{
    std::lock_guard lock(g_lock);
    // The check on the count makes a surplus Terminate harmless to the balance of later Initialize
    // calls.
    if (g_initialised > 0 && --g_initialised == 0)
        ClearComponents();
}

OSErr EnterMovies()
{
    if (!Initialised())
        return qtmlNotInitialized;
    ++g_movies;
    return noErr;
}

void ExitMovies()
{
    if (g_movies > 0)
        --g_movies;
}

OSErr Gestalt(OSType selector, int32_t* response)
{
    if (!Initialised())
        return qtmlNotInitialized;
    if (!response)
        return paramErr;
    if (selector != kQTMLVersionSelector)
        return gestaltUndefSelectorErr;
    *response = static_cast<int32_t>(g_version.load());
    return noErr;
}

bool Matches(const ComponentRecord& c, const ComponentDescription& d)
{
    return (!d.componentType || d.componentType == c.description.componentType) &&
           (!d.componentSubType || d.componentSubType == c.description.componentSubType) &&
           (!d.componentManufacturer || d.componentManufacturer == c.description.componentManufacturer);
}

Component FindNextComponent(Component previous, const ComponentDescription& looking)
{
    std::lock_guard lock(g_lock);
    size_t i = 0;
    // Resumes just past the previous handle. A handle that is not in the list runs the index off
    // the end, so the answer is nullptr rather than a restart.
    if (previous) {
        while (i < g_components.size() && g_components[i].get() != previous)
            ++i;
        ++i;
    }
    for (; i < g_components.size(); ++i)
        if (Matches(*g_components[i], looking))
            return g_components[i].get();
    return nullptr;
}

OSErr GetComponentInfo(Component component, ComponentDescription* description, std::string* name)
{
    std::lock_guard lock(g_lock);
    for (const auto& c : g_components) {
        if (c.get() != component)
            continue;
        if (description)
            *description = c->description;
        if (name)
            *name = c->name;
        return noErr;
    }
    return badComponentSelector;
}

OSErr FSMakeFSSpec(const std::string& path, FSSpec* spec)
{
    if (!spec)
        return paramErr;
    if (path.empty())
        return bdNamErr;
    // Stored before the file is looked for, so fnfErr still leaves a spec that names the path.
    spec->path = path;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? noErr : fnfErr;
}

OSErr GetFileType(const FSSpec& spec, OSType* fileType)
{
    if (!fileType)
        return paramErr;
    return FileTypeOfFile(spec.path, fileType);
}

} // namespace

bool Initialised() { return g_initialised.load() > 0; }
uint32_t Version() { return g_version.load(); }

OSType FromTag(uint32_t tag)
{
    // Reverses the four bytes: tag 0x31637661 becomes 0x61766331, 'avc1'. Reversing twice restores
    // the value, which is why ToTag can call this too.
    return ((tag & 0xFF) << 24) | ((tag >> 8 & 0xFF) << 16) | ((tag >> 16 & 0xFF) << 8) | (tag >> 24 & 0xFF);
}
uint32_t ToTag(OSType fourcc) { return FromTag(fourcc); }

AVCodecID CodecForFourCC(OSType fourcc, bool video)
{
    // FFmpeg takes a list of tag tables ended by a null pointer, hence the second element.
    const AVCodecTag* const tags[] = {video ? avformat_get_mov_video_tags() : avformat_get_mov_audio_tags(), nullptr};
    return av_codec_get_id(tags, ToTag(fourcc));
}

OSType FourCCForCodec(AVCodecID id, bool video)
{
    const AVCodecTag* const tags[] = {video ? avformat_get_mov_video_tags() : avformat_get_mov_audio_tags(), nullptr};
    unsigned int tag = 0;
    return av_codec_get_tag2(tags, id, &tag) ? FromTag(tag) : 0;
}

// Initialize calls this with g_lock held and the mutex is not recursive, so neither this nor
// ClearComponents may take it.
void BuildComponents()
{
    g_components.clear();
    // Decoders first (what reading needs), then encoders.
    for (const bool encode : {false, true}) {
        for (const char* s : kVideoFourCCs) {
            const OSType fourcc = Brand(s);
            const AVCodecID id = CodecForFourCC(fourcc, true);
            // A FourCC that FFmpeg's MOV tables do not map to a codec gets no component.
            if (id == AV_CODEC_ID_NONE)
                continue;
            // The decoder pass asks FFmpeg what this build can decode, while the encoder pass asks
            // the library's own compressors, so a FourCC may be listed for reading only.
            if (encode ? CanCompressImages(fourcc) : avcodec_find_decoder(id) != nullptr)
                AddComponent(encode ? kImageCompressorType : kImageDecompressorType, fourcc, id);
        }
        for (const char* s : kAudioFourCCs) {
            const OSType fourcc = Brand(s);
            const AVCodecID id = CodecForFourCC(fourcc, false);
            if (id == AV_CODEC_ID_NONE)
                continue;
            if (encode ? CanCompressSound(fourcc) : avcodec_find_decoder(id) != nullptr)
                AddComponent(encode ? kSoundCompressorType : kSoundDecompressorType, fourcc, id);
        }
    }
}

void ClearComponents() { g_components.clear(); }

void FillComponents(glue::Table& t)
{
    t.Initialize = Initialize;
    t.Terminate = Terminate;
    t.EnterMovies = EnterMovies;
    t.ExitMovies = ExitMovies;
    t.Gestalt = Gestalt;
    t.FindNextComponent = FindNextComponent;
    t.GetComponentInfo = GetComponentInfo;
    t.FSMakeFSSpec = FSMakeFSSpec;
    t.GetFileType = GetFileType;
}

} // namespace lib
} // namespace qtml

extern "C" __attribute__((visibility("default"))) bool QTMLGetEntryPoints(uint32_t tableVersion, qtml::glue::Table* table)
{
    // The table's layout is shared by both sides, so a caller built for another version is turned
    // away before anything is written.
    if (tableVersion != qtml::glue::kTableVersion || !table)
        return false;
    *table = qtml::glue::Table{};
    qtml::lib::FillComponents(*table);
    qtml::lib::FillMovies(*table);
    qtml::lib::FillSound(*table);
    qtml::lib::FillImages(*table);
    qtml::lib::FillGrabber(*table);
    qtml::lib::FillWriting(*table);
    qtml::lib::FillCompression(*table);
    qtml::lib::FillAtoms(*table);
    qtml::lib::FillExport(*table);
    return true;
}
