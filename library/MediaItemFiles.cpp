// Media items from files, the disk listings and the path items.
#include "library/MediaItemFiles.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "foundation/log/LogClient.h"
#include "library/DatabaseLock.h"
#include "library/DateValue.h"
#include "library/MediaLibrary.h"
#include "library/SqlStatement.h"
#include "library/TagCache.h"
#include "library/TagReaderProcesses.h"
#include "platform/imaging/Image.h"
#include "platform/maker/Shelfres.h"
#include "platform/tags/Tagwell.h"
#include "platform/win/CodePage.h"

namespace fs = std::filesystem;

namespace library {

namespace {

// Builds library items from a file's name, its file-system facts and its tags or picture data, and
// limits listings to the stored watch folders. CreateItemFromFile reads a file at once, through
// ReadMetaData or a helper process. NameOnlyItem uses the name alone and leaves m_bFactsPending
// set until ResolveListedItem or ResolveListedItems completes the item through the shared tag
// cache. The public listing calls fill a ListingRules and pass it to ListFolder; the path-item
// calls end in GetPathItem. Both consult the watch folders under the library lock, which the
// public call takes or its caller already holds.
constexpr size_t kPictureGenreLimit = 64;

// Drops the bits outside AllFiles, so that the equality tests against Audio, Image and Video still
// hold when a kind carries further flags.
int32_t FileKindOf(const CMediaItem& item) { return item.m_lKind & LibraryKind::AllFiles; }

// The tag reader is asked for audio and for the extensions its formats use, in any case.
bool WantsTags(const CMediaItem& item, const std::string& extension)
{
    // The entries include the dot, so the extension must come from the path as std::filesystem
    // gives it; m_strExtension has its dot trimmed and would match nothing here.
    static constexpr const char* kTagged[] = {".mp3", ".rm", ".qt", ".mov", ".m4v", ".m4a", ".asf", ".wma", ".wmv"};
    if (FileKindOf(item) == LibraryKind::Audio)
        return true;
    for (const char* tagged : kTagged)
        if (platform::win::EqualsNoCase(extension, tagged))
            return true;
    return false;
}

// A tag text as the library keeps it: percent sequences decoded, then made valid UTF-8.
std::string Converted(const std::string& text)
{
    // Decoding comes before the UTF-16 round trip because it can produce bytes that are not UTF-8:
    // "%E9" becomes the single byte 0xE9. The copy is needed as UnescapeURL works in place.
    std::string decoded = text;
    UnescapeURL(decoded);
    return platform::win::Utf16ToUtf8(platform::win::Utf8ToUtf16(decoded));
}

// Text that does not parse counts as 0, which ReadMetaData treats as "no year".
int32_t NumberOf(const std::string& text)
{
    int32_t value = 0;
    return ParseObjectNumber(text, value) ? value : 0;
}

// The name of the folder that holds the file; empty for a file in the root.
std::string FolderNameOf(const std::string& path)
{
    return fs::path(path).parent_path().filename().string();
}

// Creation time where the file system records it, else the last modification.
struct FileFacts {
    int64_t size = 0;
    time_t created = 0;
};

std::optional<FileFacts> ExamineFile(const std::string& path)
{
    // With flags 0 statx follows symbolic links, so size and times are those of the target.
    struct statx facts {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_BTIME | STATX_MTIME, &facts) != 0)
        return std::nullopt;
    FileFacts result;
    result.size = static_cast<int64_t>(facts.stx_size);
    // A successful statx may still lack the birth time; the returned mask tells whether stx_btime
    // was filled in, so it must be tested before the field is used.
    result.created = (facts.stx_mask & STATX_BTIME) ? facts.stx_btime.tv_sec : facts.stx_mtime.tv_sec;
    return result;
}

// Overwrites the fields even where a tag is empty, the title included. ReadMetaData therefore
// restores a title from the file name afterwards, and ResolveListedItem saves the listing's title
// beforehand.
void FillFromTags(CMediaItem& item, const tagwell::CMetaData& tags)
{
    item.m_strTitle = Converted(tags.title);
    item.m_strArtist = Converted(tags.artist);
    item.m_strAlbum = Converted(tags.album);
    item.m_strGenre = Converted(tags.genre);
    item.m_strComposer = Converted(tags.composer);
    item.m_strComment = Converted(tags.comment);
    item.m_lRanking = tags.rating;
    item.m_lYear = NumberOf(tags.year);
    item.m_lTrack = tags.track;
    item.m_lBPM = NumberOf(tags.beatsPerMinute);
    item.m_strKeyword = Converted(tags.keywords);
    item.m_strDescription = Converted(tags.description);
    item.m_strExtraTagText = Converted(tags.lyrics);
    item.m_lBitRate = tags.bitRate;
    item.m_lSampleRate = tags.sampleRate;
    item.m_llDuration = tags.durationSeconds;
    item.m_strAudioCodec = tags.audioCodec;
    item.m_PictureData = tags.picture;
    item.m_lWidth = tags.width;
    item.m_lHeight = tags.height;
}

// ---- Date texts ----

// Reads `count` digits at `at`; false when the text is too short or holds something else.
bool ReadDigits(std::string_view text, size_t at, size_t count, int& value)
{
    // A text that is too short leaves `value` untouched, but a non-digit found later leaves the
    // digits read so far in it. Callers must not use `value` after a false result.
    if (at + count > text.size())
        return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        // The cast matters: isdigit is undefined for negative values, which a plain char above 127
        // can be.
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// The whole text as a date and time of the user's locale.
std::optional<DateParts> ParseLocaleDate(const std::string& text)
{
    // An empty name selects the locale from the environment. If that one is not installed, the "C"
    // locale takes its place.
    locale_t user = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (!user)
        user = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (!user)
        return std::nullopt;
    // Both format strings belong to the locale object, so they are copied into `format` before
    // freelocale releases it.
    const std::string format = std::string(nl_langinfo_l(D_FMT, user)) + " " + nl_langinfo_l(T_FMT, user);
    freelocale(user);
    std::tm parsed{};
    const char* end = strptime(text.c_str(), format.c_str(), &parsed);
    // strptime stops at the first character it does not need. Requiring the end of the text
    // rejects a date followed by anything else.
    if (!end || *end != '\0')
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0: tm_year 107 and tm_mon 5 mean June 2007.
    DateParts parts{parsed.tm_year + 1900, parsed.tm_mon + 1, parsed.tm_mday, parsed.tm_hour, parsed.tm_min,
                    parsed.tm_sec};
    if (!parts.IsValid())
        return std::nullopt;
    return parts;
}

// Tries the locale's format first, then fixed positions. The fixed form is applied in stages,
// year, then date, then time, so that a later part that is missing or invalid does not undo an
// earlier one.
void ApplyDateComment(CMediaItem& item, const std::string& text)
{
    if (auto parts = ParseLocaleDate(text)) {
        item.m_dFullDate = DateFromParts(*parts);
        item.m_lYear = parts->year;
        return;
    }
    // "2007:06:15 10:20:30": each field is read only when the text holds it as digits.
    DateParts parts;
    // Four digits alone are not enough: at least one character must follow the year, so "2007" is
    // ignored while "2007:" sets the year.
    if (text.size() < 5 || !ReadDigits(text, 0, 4, parts.year) || parts.year < 1)
        return;
    item.m_lYear = parts.year;
    // The offsets skip one character between fields without looking at it, so "2007-06-15" reads
    // like "2007:06:15". If month or day is missing, the year set above stays and m_dFullDate
    // keeps its earlier value.
    if (!ReadDigits(text, 5, 2, parts.month) || !ReadDigits(text, 8, 2, parts.day))
        return;
    // The time is read into a copy because a failed read can leave partial fields. "2007:06:15
    // 25:20:30" fails the validity check for hour 25, and the date is then stored without that
    // time.
    DateParts time = parts;
    if (ReadDigits(text, 11, 2, time.hour) && ReadDigits(text, 14, 2, time.minute) &&
        ReadDigits(text, 17, 2, time.second) && time.IsValid())
        parts = time;
    if (parts.IsValid())
        item.m_dFullDate = DateFromParts(parts);
}

// ---- Listings ----

// Canonical paths of the stored watch folders.
std::vector<fs::path> WatchFolderRoots(CMediaLibrary& library)
{
    // Uses the library's prepared statements, so the library lock must be held. A failed query
    // gives no roots, and ListFolder then lists nothing.
    std::vector<fs::path> roots;
    SqlStatement statement(library.Statements(), "SELECT FolderPath FROM ORVPlaylist WHERE Type=512");
    if (!statement.ok())
        return roots;
    while (statement.Step() == SQLITE_ROW) {
        const std::string folder = statement.Text(0);
        std::error_code ec;
        // A stored folder that no longer exists or cannot be resolved is skipped, and the other
        // roots still count. Resolving links here lets IsUnder compare the roots with other
        // canonical paths name by name.
        fs::path canonical = folder.empty() ? fs::path() : fs::canonical(folder, ec);
        if (!folder.empty() && !ec && fs::is_directory(canonical, ec))
            roots.push_back(std::move(canonical));
    }
    return roots;
}

// Whether the canonical path is one of the roots (when allowed) or lies below one, compared
// component by component so that "/media/music2" is not inside "/media/music".
bool IsUnder(const fs::path& canonical, const std::vector<fs::path>& roots, bool rootItself)
{
    for (const fs::path& root : roots) {
        auto r = root.begin();
        auto p = canonical.begin();
        for (; r != root.end() && p != canonical.end() && *r == *p; ++r, ++p) {
        }
        // Reaching the end of the root means that all its components matched. For root
        // "/media/music", the path "/media/music/a.mp3" still has "a.mp3" left and is inside;
        // "/media/music" has nothing left and passes only with `rootItself`.
        if (r == root.end() && (p != canonical.end() || rootItself))
            return true;
    }
    return false;
}

// The settings of one listing. Whoever fills it must lower-case `filter`, because FilterAdmits
// lowers only the file's extension.
struct ListingRules {
    std::string folder;
    int32_t traverse = 2;
    std::string filter;        // lower case; empty admits every file
    int32_t number = -1;       // carried into the subfolder IDs
    std::string parentText;    // "-1" none
    bool titleIsFullPath = false;
    bool readFiles = true;     // false: items from names only (ResolveListedItem reads them later)
};

bool FilterAdmits(const std::string& filter, const std::string& name)
{
    if (filter.empty())
        return true;
    const std::string extension = platform::win::AsciiLower(fs::path(name).extension().string());
    // The semicolon ends the match, so the extension ".mp" is not found in the filter ".mp3;". An
    // extension in the filter counts only when a semicolon follows it.
    return filter.find(extension + ";") != std::string::npos;
}

} // namespace

// Only the last extension goes: "a.b.mp3" gives "a.b". A name such as ".hidden" has no extension
// and stays whole.
std::string ListedTitleOf(const std::string& name) { return fs::path(name).stem().string(); }

std::string ListedExtensionOf(const std::string& name)
{
    const std::string extension = fs::path(name).extension().string();
    // For "song.mp3 " the extension is ".mp3 ", `first` is 1 and `last` is 3, which leaves "mp3".
    // For "song." nothing but the dot exists, both searches find nothing and the result is empty.
    const size_t first = extension.find_first_not_of(" .");
    const size_t last = extension.find_last_not_of(" .");
    return first == std::string::npos ? std::string() : extension.substr(first, last - first + 1);
}

namespace {

// An item from the file's name alone, as CreateItemFromFile starts it; no file is opened.
std::unique_ptr<CMediaItem> NameOnlyItem(CMediaLibrary& library, const std::string& path, const std::string& name)
{
    auto item = std::make_unique<CMediaItem>();
    item->m_strPath = path;
    item->m_lKind = library.GetTypeFromExtension(path);
    item->m_strTitle = ListedTitleOf(name);
    item->m_strExtension = ListedExtensionOf(name);
    // Marks size, date and tags as not read yet. The resolve functions return at once for items
    // without this mark, so it must be set for them to do anything.
    item->m_bFactsPending = true;
    return item;
}

// Works in three steps: check the folder against the roots, collect and sort the names, then turn
// each admitted entry into a container or an item. Entries that cannot be used are left out
// without failing the listing. The caller holds the library lock.
HRESULT ListFolder(CMediaLibrary& library, const ListingRules& rules, LibraryObjectMap& map)
{
    const std::vector<fs::path> roots = WatchFolderRoots(library);
    std::error_code ec;
    const fs::path folder = fs::canonical(rules.folder, ec);
    // The folder may itself be a root, hence `true`. A refused folder yields S_OK with nothing
    // added, so callers cannot tell it from an empty one by the result.
    if (ec || !fs::is_directory(folder, ec) || !IsUnder(folder, roots, true)) {
        SERVICE_LOG("ListFolder: %s is not inside a watch folder\n", rules.folder.c_str());
        return S_OK;
    }

    // Names in a stable order, so that clients paging through a listing see each entry once.
    // The kind of entry comes with the name; only links need a look at what they lead to.
    struct Name {
        std::string name;
        std::string lower;
        fs::file_type type;
    };
    std::vector<Name> names;
    // An error while opening or advancing ends the loop, and the names gathered so far are still
    // listed. The iteration uses the folder as given, not its canonical form, so that item paths
    // keep the caller's spelling.
    for (fs::directory_iterator it(rules.folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        const fs::file_type type = it->symlink_status(typeError).type();
        std::string name = it->path().filename().string();
        std::string lower = platform::win::AsciiLower(name);
        // An entry whose type could not be read becomes `unknown`, which sends it through the same
        // canonical check as a link.
        names.push_back({std::move(name), std::move(lower), typeError ? fs::file_type::unknown : type});
    }
    std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) {
        // "Song.mp3" and "song.mp3" are equal in lower case; the exact name then decides, so their
        // order does not depend on the directory's own order.
        return a.lower != b.lower ? a.lower < b.lower : a.name < b.name;
    });

    for (const Name& entry : names) {
        const std::string& name = entry.name;
        if (name == "Thumbs.db")
            continue;
        const std::string path = (fs::path(rules.folder) / name).string();
        // An entry that is no link lies where its name says: inside the (canonical) folder,
        // so inside the watch folder. A link is followed and checked.
        fs::file_type type = entry.type;
        if (type == fs::file_type::symlink || type == fs::file_type::unknown) {
            // Fails for a link whose target is gone, and the entry is skipped.
            const fs::path canonical = fs::canonical(path, ec);
            if (ec)
                continue;
            // From here on a link is treated as what it leads to, a folder or a file, but it keeps
            // its own name and path.
            type = fs::status(canonical, ec).type();
            if (ec)
                continue;
            // A link to a folder may lead to a root itself; a link to anything else must lead
            // strictly below one.
            const bool inside = IsUnder(canonical, roots, type == fs::file_type::directory);
            if (!inside)
                continue;
        }
        if (type == fs::file_type::directory) {
            if (rules.traverse == 0 || rules.traverse == 1)
                continue;
            // The ID carries the watch folder's number and the subfolder's path, and the container
            // takes over the filter.
            CObjectID id(rules.number, LibraryKind::SubFolder, rules.parentText, path);
            AddLibraryObject(map, std::make_unique<CWatchFolderContainer>(
                                      id.m_strIDWithParent, nullptr, name, path, std::string(), 0, 5, 2,
                                      rules.filter, LibraryKind::SubFolder));
            continue;
        }
        // Every regular file counts, whatever its mode bits; devices, pipes and sockets do not.
        if (type != fs::file_type::regular)
            continue;
        if (!FilterAdmits(rules.filter, name))
            continue;
        std::unique_ptr<CMediaItem> item;
        if (rules.readFiles) {
            // A file that cannot be read, such as a damaged picture, drops out here and the loop
            // goes on. With `readFiles` false this shows only later, when ResolveListedItem
            // returns false.
            if (CreateItemFromFile(library, path, item, true) < 0 || !item)
                continue;
        } else {
            item = NameOnlyItem(library, path, name);
        }
        item->m_strPath = path;
        // Replaces a title that came from the tags, so that both ways of making the item give the
        // same title.
        item->m_strTitle = rules.titleIsFullPath ? path : ListedTitleOf(name);
        // The flag must be set before the CObjectID below is built, since the ID is made from the
        // kind. That full ID replaces the bare prefix left by CreateItemFromFile.
        item->m_lKind |= LibraryKind::DiskFile;
        item->m_bListedInside = true;
        CObjectID id(-1, item->m_lKind, rules.parentText, path);
        item->m_strObjectID = id.m_strIDWithParent;
        AddLibraryObject(map, std::move(item));
    }
    return S_OK;
}

// Takes over what the container itself defines. `parentText`, `titleIsFullPath` and `readFiles`
// differ between the callers, which set them afterwards.
ListingRules RulesOf(const CWatchFolderContainer& container)
{
    ListingRules rules;
    rules.folder = container.m_strPath;
    rules.traverse = container.m_lTraverse;
    rules.filter = platform::win::AsciiLower(container.m_strFilter);
    // The number is parsed from the container's own ID, so it passes on unchanged from a watch
    // folder through its nested subfolders.
    rules.number = CObjectID(container.m_strObjectID, true).m_lID;
    return rules;
}

// `locked`: takes the library lock for the watch-folder check alone (the caller holds none).
HRESULT GetPathItem(CMediaLibrary& library, const std::string& path, int32_t pathKind, LibraryObjectMap& map,
                    bool locked = false)
{
    if (locked) {
        // The lock ends with this block, before the file is opened. Moving it to function scope
        // would hold it during the tag read.
        DbLock lock;
        if (!library.IsInsideWatchFolderImpl(path))
            return S_OK;
    } else if (!library.IsInsideWatchFolderImpl(path)) {
        return S_OK;
    }
    // A file is read through the tag cache, as a listed one is: the item of a request (a
    // thumbnail after its page, each range of a stream) is not read again while unchanged.
    std::unique_ptr<CMediaItem> item;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        item = NameOnlyItem(library, path, fs::path(path).filename().string());
        // Passes on the stat just taken, which saves a second one. A file that cannot be read adds
        // nothing, yet the result is S_OK; callers must look in the map.
        if (!ResolveListedItem(*item, false, true, info))
            return S_OK;
    } else if (CreateItemFromFile(library, path, item, true) < 0 || !item) {
        return S_OK;
    }
    item->m_strPath = path;
    item->m_strTitle = path;
    // The kind is completed before the ID is built from it. The -1 and "-1" stand for no number
    // and no parent, which leaves the path to tell one item from another.
    item->m_lKind |= pathKind;
    item->m_strObjectID = CObjectID(-1, item->m_lKind, "-1", path).m_strIDWithParent;
    AddLibraryObject(map, std::move(item));
    return S_OK;
}

} // namespace

void UnescapeURL(std::string& text)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    // `out` never passes `in`, so the text can be rewritten in place and shortened at the end.
    size_t out = 0;
    for (size_t in = 0; in < text.size(); ++in) {
        // Both digits must exist and be hexadecimal, otherwise the percent sign is copied as it
        // is. "%41" gives 4 * 16 + 1 = 65, the letter A. Decoded output is not examined again:
        // "%2541" becomes "%41", not "A".
        if (text[in] == '%' && in + 2 < text.size() && hex(text[in + 1]) >= 0 && hex(text[in + 2]) >= 0) {
            text[out++] = static_cast<char>(hex(text[in + 1]) * 16 + hex(text[in + 2]));
            in += 2;
        } else {
            text[out++] = text[in];
        }
    }
    text.resize(out);
}

HRESULT CreateItemFromFile(CMediaLibrary& library, const std::string& path, std::unique_ptr<CMediaItem>& item,
                           bool resolve)
{
    // Cleared first and set only at the end, so after a failure the caller holds no item, not even
    // an earlier one.
    item.reset();
    auto created = std::make_unique<CMediaItem>();
    created->m_strPath = path;
    created->m_lKind = library.GetTypeFromExtension(path);
    const fs::path name = fs::path(path).filename();
    created->m_strTitle = name.stem().string();
    std::string extension = name.extension().string();
    const size_t first = extension.find_first_not_of(" .");
    const size_t last = extension.find_last_not_of(" .");
    created->m_strExtension = first == std::string::npos ? std::string() : extension.substr(first, last - first + 1);
    // Paths here are local; there is no network (UNC) form to prefer.
    const int32_t kind = created->m_lKind;
    // Audio is tested before video and video before image; the first bit found decides the prefix.
    // ListFolder and GetPathItem replace this with a complete ID.
    created->m_strObjectID = (kind & LibraryKind::Audio)   ? "bnx-fa:"
                             : (kind & LibraryKind::Video) ? "bnx-fv:"
                             : (kind & LibraryKind::Image) ? "bnx-fi:"
                                                           : "bnx-fo:";
    HRESULT hr = S_OK;
    if (resolve && TagReaderProcessesInUse()) {
        // Read in a helper, as a listed file is; one that no helper could read gives no item.
        const std::optional<bool> failed = ReadItemInTagReaderProcess(*created);
        // An empty optional means that no helper answered, and `true` that the file was read but
        // failed. Both end as E_FAIL, so the imaging kit's own code is returned only when the read
        // happens in this process.
        if (!failed || *failed)
            return E_FAIL;
    } else {
        tagwell::CMetaDataManager tagReader;
        hr = ReadMetaData(*created, tagReader, resolve);
        if (hr < 0)
            return hr;
    }
    created->m_bResolved = resolve;
    item = std::move(created);
    return hr;
}

HRESULT ReadMetaData(CMediaItem& item, tagwell::CMetaDataManager& manager, bool resolve)
{
    // A failed lookup is not an error: size and date keep their values, and the year taken from
    // the file becomes 0.
    const std::optional<FileFacts> facts = ExamineFile(item.m_strPath);
    if (facts) {
        item.m_llSize = facts->size;
        item.m_dFullDate = DateFromTime(facts->created);
    }
    if (!resolve)
        return S_OK;

    const fs::path name = fs::path(item.m_strPath).filename();
    const int32_t creationYear = facts ? PartsFromTime(facts->created).year : 0;
    if (WantsTags(item, name.extension().string())) {
        if (const tagwell::CMetaData* tags = manager.ReadMetaData(item.m_strPath)) {
            FillFromTags(item, *tags);
            // A tagged year replaces the file's date with 1 January of that year, so that date and
            // year agree. Without one the file-system date stays.
            if (item.m_lYear > 0) {
                DateParts newYear{item.m_lYear, 1, 1};
                if (newYear.IsValid())
                    item.m_dFullDate = DateFromParts(newYear);
            }
        }
        if (item.m_strTitle.empty())
            item.m_strTitle = name.stem().string();
    } else if (FileKindOf(item) == LibraryKind::Image) {
        platform::imaging::ImageInfo info;
        const int rc = platform::imaging::ReadInfo(item.m_strPath, info);
        if (rc < 0)
            return rc;
        item.m_lWidth = info.width;
        item.m_lHeight = info.height;
        item.m_lColorDepth = info.bitsPerPixel;
        item.m_strAlbum = FolderNameOf(item.m_strPath);
        item.m_strGenre = platform::maker::ShelfresString(platform::maker::IDS_SHELFRES_PICTURE_GENRE);
        // The test counts UTF-8 bytes but the cut counts UTF-16 units, so that no multi-byte
        // sequence is split. Forty two-byte characters are 80 bytes and enter the branch, yet stay
        // whole because they are only 40 units.
        if (item.m_strGenre.size() > kPictureGenreLimit)
            item.m_strGenre = platform::win::Utf16ToUtf8(
                platform::win::Utf8ToUtf16(item.m_strGenre).substr(0, kPictureGenreLimit));
        // Reset so that the check after the comments can tell whether one of them supplied a year;
        // if none did, the file's own year is used.
        item.m_lYear = 0;
        platform::imaging::Comments comments;
        // Pictures without readable comments are still valid items; only ReadInfo above can fail
        // the read. A comment's index in the list is its type.
        if (platform::imaging::ReadComments(item.m_strPath, comments) == platform::imaging::kSuccess) {
            for (size_t type = 0; type < comments.size(); ++type)
                if (!comments[type].empty())
                    ApplyImageComment(item, static_cast<int>(type), comments[type]);
        }
        if (item.m_lYear == 0)
            item.m_lYear = creationYear;
    } else if (FileKindOf(item) == LibraryKind::Video) {
        // Reached only by videos whose extension is not in the tagged list; those take the album
        // from the folder and leave the year alone.
        item.m_strAlbum = FolderNameOf(item.m_strPath);
    } else {
        if (item.m_strAlbum.empty())
            item.m_strAlbum = FolderNameOf(item.m_strPath);
        if (item.m_lYear == 0)
            item.m_lYear = creationYear;
    }
    return S_OK;
}

bool ResolveListedItem(CMediaItem& item, bool cachedOnly)
{
    // Tested before the stat so that an item already complete costs no file access.
    if (!item.m_bFactsPending)
        return true;
    struct stat info {};
    const bool found = ::stat(item.m_strPath.c_str(), &info) == 0;
    return ResolveListedItem(item, cachedOnly, found, info);
}

bool ResolveListedItem(CMediaItem& item, bool cachedOnly, bool found, const struct stat& info)
{
    if (!item.m_bFactsPending)
        return true;
    if (!found || !S_ISREG(info.st_mode))
        return false;
    // The key describes the file before it is read. If the file changes during the read, the
    // result is stored under the old state, and the new state has a key of its own.
    const TagKey key = TagKey::Of(info);
    TagCache& cache = SharedTagCache();
    bool failed = false;
    if (!cache.Find(key, item, failed)) {
        if (cachedOnly)
            return true;
        if (TagReaderProcessesInUse()) {
            // A batch of one, so its answer is the first record.
            const std::optional<std::vector<std::string>> records = ReadInTagReaderProcess({&item});
            // No helper could read it (one crashed on it twice): left out of this answer and
            // not remembered, so that it is tried again.
            if (!records || !TagCache::DecodeRecord(records->front(), item, failed))
                return false;
            // A record that reports a failed read is stored too, so a damaged picture is not
            // opened again until the file changes.
            cache.StoreRecord(key, records->front());
        } else {
            // The listing's title stays: a listed file is titled by its name or path.
            const std::string title = item.m_strTitle;
            tagwell::CMetaDataManager reader;
            failed = ReadMetaData(item, reader, true) < 0;
            item.m_strTitle = title;
            // Cleared before storing, so that neither the cache nor the listed item holds the
            // embedded picture's bytes.
            item.m_PictureData.clear();
            cache.Store(key, item, failed);
        }
    }
    // The item stays pending after a failure, so a later call asks the cache again and gets the
    // same answer while the file is unchanged.
    if (failed)
        return false;
    item.m_bFactsPending = false;
    item.m_bResolved = true;
    return true;
}

std::vector<bool> ResolveListedItems(const std::vector<CMediaItem*>& items)
{
    // Starts as true so that items with nothing pending need no further step. Positions match
    // `items` throughout.
    std::vector<bool> resolved(items.size(), true);
    if (!TagReaderProcessesInUse()) {
        for (size_t i = 0; i < items.size(); ++i)
            resolved[i] = ResolveListedItem(*items[i]);
        return resolved;
    }
    TagCache& cache = SharedTagCache();
    // `unread` and `keys` grow together: keys[n] belongs to items[unread[n]], and the helper's
    // record n answers the same item. An entry added to one list must be added to the other.
    std::vector<size_t> unread;
    std::vector<TagKey> keys;
    for (size_t i = 0; i < items.size(); ++i) {
        CMediaItem& item = *items[i];
        if (!item.m_bFactsPending)
            continue;
        struct stat info {};
        if (::stat(item.m_strPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            resolved[i] = false;
            continue;
        }
        bool failed = false;
        if (cache.Find(TagKey::Of(info), item, failed)) {
            resolved[i] = !failed;
            // A remembered failure leaves the item pending and its result false, just as
            // ResolveListedItem does.
            item.m_bFactsPending = failed;
            item.m_bResolved = !failed;
            continue;
        }
        unread.push_back(i);
        keys.push_back(TagKey::Of(info));
    }
    // Avoids an exchange with a helper when the cache has answered everything.
    if (unread.empty())
        return resolved;
    std::vector<const CMediaItem*> batch;
    for (const size_t i : unread)
        batch.push_back(items[i]);
    const std::optional<std::vector<std::string>> records = ReadInTagReaderProcess(batch);
    for (size_t n = 0; n < unread.size(); ++n) {
        CMediaItem& item = *items[unread[n]];
        bool failed = false;
        // Without a helper's answer the files are left out of this answer and not remembered.
        if (!records || !TagCache::DecodeRecord((*records)[n], item, failed)) {
            resolved[unread[n]] = false;
            continue;
        }
        cache.StoreRecord(keys[n], (*records)[n]);
        resolved[unread[n]] = !failed;
        if (!failed) {
            item.m_bFactsPending = false;
            item.m_bResolved = true;
        }
    }
    return resolved;
}

void ApplyImageComment(CMediaItem& item, int type, std::string_view bytes)
{
    // The bytes are text of the ANSI code page; keep them as valid UTF-8.
    const std::string text = platform::win::Utf16ToUtf8(platform::win::Utf8ToUtf16(bytes));
    switch (type) {
    case 0:
        // A picture has a single creator text, which serves as both artist and composer.
        item.m_strArtist = text;
        item.m_strComposer = text;
        break;
    case 2:
        ApplyDateComment(item, text);
        break;
    case 3:
        item.m_strDescription = text;
        break;
    default:
        break;
    }
}

HRESULT ListWatchFolderForMembers(CMediaLibrary& library, const CWatchFolderContainer& container,
                                  LibraryObjectMap& map, bool readFiles)
{
    // Needed for the watch-folder query in ListFolder and held until the listing ends, so with
    // `readFiles` true the files are also read under it.
    DbLock lock;
    ListingRules rules = RulesOf(container);
    rules.readFiles = readFiles;
    rules.parentText = "-1";
    rules.titleIsFullPath = true;
    return ListFolder(library, rules, map);
}

HRESULT ListWatchFolderForBrowse(CMediaLibrary& library, const CWatchFolderContainer& container,
                                 LibraryObjectMap& map, bool readFiles)
{
    DbLock lock;
    ListingRules rules = RulesOf(container);
    rules.readFiles = readFiles;
    // Browse entries name their container as parent: its ID is parsed and formatted again to
    // become the parent text of each entry.
    rules.parentText = CObjectID(container.m_strObjectID, true).Format();
    return ListFolder(library, rules, map);
}

HRESULT BrowseDiskFolder(CMediaLibrary& library, const std::string& folder, int32_t traverse,
                         const std::string& filter, LibraryObjectMap& map, int32_t number,
                         const std::string& parentText)
{
    DbLock lock;
    // Leaves `readFiles` at its default of true, so each admitted file is read before the lock is
    // released.
    return BrowseDiskFolderImpl(library, folder, traverse, filter, map, number, parentText);
}

// Starts from default rules because there is no container to copy from. Titles therefore stay bare
// names, and ListFolder still checks the folder against the watch folders.
HRESULT BrowseDiskFolderImpl(CMediaLibrary& library, const std::string& folder, int32_t traverse,
                             const std::string& filter, LibraryObjectMap& map, int32_t number,
                             const std::string& parentText, bool readFiles)
{
    ListingRules rules;
    rules.readFiles = readFiles;
    rules.folder = folder;
    rules.traverse = traverse;
    rules.filter = platform::win::AsciiLower(filter);
    rules.number = number;
    rules.parentText = parentText;
    return ListFolder(library, rules, map);
}

HRESULT GetPathItemFF(CMediaLibrary& library, const std::string& path, LibraryObjectMap& map)
{
    return GetPathItem(library, path, LibraryKind::DiskFile, map, true);
}

HRESULT GetPathItemRF(CMediaLibrary& library, const std::string& path, LibraryObjectMap& map)
{
    return GetPathItem(library, path, LibraryKind::PathFile, map, true);
}

HRESULT GetPathItemFFImpl(CMediaLibrary& library, const std::string& path, LibraryObjectMap& map)
{
    // Leaves `locked` false, so the lock the caller holds covers the file read as well as the
    // watch-folder check.
    return GetPathItem(library, path, LibraryKind::DiskFile, map);
}

HRESULT GetPathItemRFImpl(CMediaLibrary& library, const std::string& path, LibraryObjectMap& map)
{
    return GetPathItem(library, path, LibraryKind::PathFile, map);
}

} // namespace library
