#include "library/itunes/ITunesLibraryParser.h"

#include "mediaserver/xml/XmlReader.h"
#include "platform/win/CodePage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <new>
#include <string_view>

using platform::win::EqualsNoCase;

namespace {

// A track key, the record position it fills and the value elements it takes. "Total Time" and
// "Year" are integers in the files iTunes writes and strings in older ones; both are read.
struct TrackKey {
    std::string_view key;
    sTrack::Field position;
    std::initializer_list<std::string_view> types;
};

// In the order the keys are compared.
const TrackKey kTrackKeys[] = {
    {"Location", sTrack::Location, {"string"}},
    {"Track ID", sTrack::TrackID, {"integer"}},
    {"Name", sTrack::Name, {"string"}},
    {"Artist", sTrack::Artist, {"string"}},
    {"Album", sTrack::Album, {"string"}},
    {"Genre", sTrack::Genre, {"string"}},
    {"Total Time", sTrack::TotalTime, {"string", "integer"}},
    {"Year", sTrack::Year, {"string", "integer"}},
    {"Bit Rate", sTrack::BitRate, {"integer"}},
    {"Sample Rate", sTrack::SampleRate, {"integer"}},
};

// Playlists carrying one of these keys set to true are iTunes' own lists (Music, Movies, ...).
constexpr std::string_view kSpecialKeys[] = {"Music", "Podcasts", "Audiobooks", "TV Shows", "Movies"};

bool IsOneOf(std::string_view tag, std::initializer_list<std::string_view> types)
{
    return std::any_of(types.begin(), types.end(), [&](std::string_view t) { return EqualsNoCase(tag, t); });
}

// Walks the key/value pairs of the dictionary whose level the reader is on. A value is the
// element right after its key: `onValue(key, valueTag)` runs with the reader on that element
// and must leave it there (entering and leaving again is fine). A value of a type the caller
// does not want is simply not taken; it never makes a later key's value stand in for it.
template <class OnValue>
void ForEachKeyValue(CXmlReader& reader, OnValue onValue)
{
    std::string key;
    bool haveKey = false;
    while (reader.FindElement()) {
        const std::string tag = reader.GetTagName();
        if (EqualsNoCase(tag, "key")) {
            key = reader.GetCurrentData();
            haveKey = true;
            continue;
        }
        if (haveKey)
            onValue(key, tag);
        haveKey = false;
    }
}

std::u16string CurrentText(const CXmlReader& reader)
{
    return platform::win::Utf8ToUtf16(reader.GetCurrentData());
}

int ResultFromErrno(int error)
{
    switch (error) {
    case ENOENT: return PLAYLIST_E_FILE_NOT_FOUND;
    case ENOTDIR: return PLAYLIST_E_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return PLAYLIST_E_ACCESS_DENIED;
    case ENOMEM: return PLAYLIST_E_OUTOFMEMORY;
    case EFBIG: return PLAYLIST_E_FILE_TOO_LARGE;
    default: return PLAYLIST_E_READ_FAULT;
    }
}

// Reads a whole regular file. 0 or a result code.
int ReadWholeFile(const std::string& path, std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ResultFromErrno(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return ResultFromErrno(errno);
    if (!S_ISREG(st.st_mode))
        return ResultFromErrno(EISDIR);
    if (static_cast<uint64_t>(st.st_size) > CXmlCore::kMaxTextLength)
        return PLAYLIST_E_FILE_TOO_LARGE;
    bytes.clear();
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return ResultFromErrno(errno);
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(got));
        if (bytes.size() > CXmlCore::kMaxTextLength)
            return PLAYLIST_E_FILE_TOO_LARGE;
    }
    return PLAYLIST_S_OK;
}

} // namespace

CITunesLibraryParser::~CITunesLibraryParser() = default;

int CITunesLibraryParser::Parse(const char16_t* path) noexcept
{
    try {
        Clear();
        if (path == nullptr)
            return PLAYLIST_E_POINTER;
        m_path = path;
        std::string bytes;
        if (const int result = ReadWholeFile(platform::win::Utf16ToUtf8(m_path), bytes); result != PLAYLIST_S_OK)
            return result;
        CXmlReader reader(bytes);
        bytes = std::string();
        if (!reader.HasRootElement())
            return PLAYLIST_E_UNEXPECTED;

        // The dictionaries directly under the root (<plist>) are the library's dictionaries.
        reader.FindElement();
        reader.EnterElement();
        while (reader.FindElement("dict", XmlNameCase::Ignore)) {
            reader.EnterElement();
            ReadRootDictionary(reader);
            reader.LeaveElement();
        }
        return PLAYLIST_S_OK;
    } catch (const std::bad_alloc&) {
        Clear();
        return PLAYLIST_E_OUTOFMEMORY;
    } catch (...) {
        Clear();
        return PLAYLIST_E_FAIL;
    }
}

void CITunesLibraryParser::ReadRootDictionary(CXmlReader& reader)
{
    ForEachKeyValue(reader, [&](const std::string& key, const std::string& tag) {
        if (EqualsNoCase(key, "Tracks") && EqualsNoCase(tag, "dict")) {
            reader.EnterElement();
            ReadTracks(reader);
            reader.LeaveElement();
        } else if (EqualsNoCase(key, "Playlists") && EqualsNoCase(tag, "array")) {
            reader.EnterElement();
            ReadPlaylists(reader);
            reader.LeaveElement();
        }
    });
}

// The dictionary of tracks: each "dict" is one track; the keys between (the IDs again) are
// passed over.
void CITunesLibraryParser::ReadTracks(CXmlReader& reader)
{
    while (reader.FindElement("dict", XmlNameCase::Ignore)) {
        reader.EnterElement();
        ReadTrack(reader);
        reader.LeaveElement();
    }
}

void CITunesLibraryParser::ReadTrack(CXmlReader& reader)
{
    auto track = std::make_unique<sTrack>();
    ForEachKeyValue(reader, [&](const std::string& key, const std::string& tag) {
        const auto* entry = std::find_if(std::begin(kTrackKeys), std::end(kTrackKeys),
                                         [&](const TrackKey& k) { return EqualsNoCase(key, k.key); });
        if (entry != std::end(kTrackKeys) && IsOneOf(tag, entry->types))
            (*track)[entry->position] = CurrentText(reader);
    });
    // A later track with the same ID replaces the earlier one.
    sTrack*& slot = m_tracks[(*track)[sTrack::TrackID]];
    delete slot;
    slot = track.release();
}

void CITunesLibraryParser::ReadPlaylists(CXmlReader& reader)
{
    while (reader.FindElement("dict", XmlNameCase::Ignore)) {
        reader.EnterElement();
        ReadPlaylist(reader);
        reader.LeaveElement();
    }
}

// One playlist. The master list, smart playlists and iTunes' special lists are not returned.
void CITunesLibraryParser::ReadPlaylist(CXmlReader& reader)
{
    auto playlist = std::make_unique<sPlaylist>();
    bool master = false;
    bool smart = false;
    bool special = false;
    ForEachKeyValue(reader, [&](const std::string& key, const std::string& tag) {
        if (EqualsNoCase(key, "Name") && EqualsNoCase(tag, "string")) {
            playlist->name = CurrentText(reader);
        } else if (EqualsNoCase(key, "Playlist ID") && EqualsNoCase(tag, "integer")) {
            playlist->playlistId = CurrentText(reader);
        } else if (EqualsNoCase(key, "Playlist Items") && EqualsNoCase(tag, "array")) {
            reader.EnterElement();
            while (reader.FindElement("dict", XmlNameCase::Ignore)) {
                reader.EnterElement();
                bool taken = false;
                ForEachKeyValue(reader, [&](const std::string& itemKey, const std::string& itemTag) {
                    if (!taken && EqualsNoCase(itemKey, "Track ID") && EqualsNoCase(itemTag, "integer")) {
                        playlist->items->push_back(CurrentText(reader));
                        taken = true;
                    }
                });
                reader.LeaveElement();
            }
            reader.LeaveElement();
        } else if (EqualsNoCase(key, "Master")) {
            master = master || EqualsNoCase(tag, "true");
        } else if (EqualsNoCase(key, "Smart Info")) {
            smart = smart || EqualsNoCase(tag, "data");
        } else if (std::any_of(std::begin(kSpecialKeys), std::end(kSpecialKeys),
                               [&](std::string_view k) { return EqualsNoCase(key, k); })) {
            special = special || EqualsNoCase(tag, "true");
        }
    });
    if (master || smart || special)
        return;
    m_playlists.push_back(playlist.get());
    playlist.release();
}
