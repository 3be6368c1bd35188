#pragma once
// Playlist entries (`lvItem`), the in-memory playlist between the playlist window and a file
// (`CPlayList`), the M3U and PLS formats as the player reads and writes them, and the path
// functions they share.
//
// Ownership: an lvItem belongs to the playlist row that shows it. A CPlayList owns the entries
// it read from a file until TakeEntries hands them to the window; a CPlayList built over the
// window's rows only borrows them.
//
// Threads: lvItem is a plain record. The resolving thread works on copies (lvItem is copyable);
// Resolve, GetSizeText and GetDurationText touch nothing but the entry and the filled file-type
// list. CPlayList::Load and Save show message boxes and run on the user-interface thread.
//
// Playlists made on Windows: a relative entry's "\" separators become "/", it resolves against
// the playlist's folder, and an entry that names nothing on this machine (drive letters, UNC
// names, URLs) is skipped. Text is UTF-8; a line that is not valid UTF-8 is read as Windows-1252.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CFileTypeList;
namespace bnx {
class CEngineFactory;
}

class lvItem {
public:
    std::string artist;        // artist tag; empty when the file has none
    std::string title;         // the title shown for the entry
    std::string path;          // file path or network URL
    int32_t duration = 0;      // seconds; -1 or 0: not measured yet
    uint64_t size = 0;         // bytes; 0: not measured yet
    int32_t kind = 0;          // 0 unknown, 1 image, 4 audio, 5 video, 8 playlist
    int32_t played = 0;        // set when played under shuffle with repeat all
    int32_t needsResolving = 1;

    // Looks the kind up when it is 0; true when it is known. Without a list, the application's.
    bool GetKind(const CFileTypeList* types = nullptr);
    // Fills kind, duration and size once (the probe goes through `factory`; none: no duration).
    // 1 when the entry was already resolved, else 0.
    int Resolve(const CFileTypeList* types, bnx::CEngineFactory* factory);
    std::string GetSizeText() const;
    std::string GetDurationText() const;
};

// The path up to and including its last "/"; empty without one.
std::string GetFolderPart(const std::string& path);
// The text after the last "/" or "\" (titles of entries from Windows lists); empty without one.
std::string GetFileNamePart(const std::string& path);
// An entry path made absolute against `folder` (which ends with "/"): a leading "/" is absolute,
// "://" after the first character is a URL, anything else is relative, its "\" becoming "/".
std::string ResolveEntryPath(const std::string& path, const std::string& folder);
// True when the text after the last "." (not a leading one) is "m3u" or "pls" in any case.
bool IsPlayListFile(const std::string& path);
// True for http:/, ftp:/ and mms:/ in any case.
bool IsURL(const std::string& path);
// Entries the playlist window takes over: duration -1, title the file name; the resolving pass
// reads the tags (artist and title) on its own thread. Opens nothing.
std::unique_ptr<lvItem> MakeEntryFromPath(const std::string& path);
std::unique_ptr<lvItem> MakeNetworkEntry(const std::string& url, const std::string& title);
// A line of a playlist file as UTF-8: kept when it is valid UTF-8, else read as Windows-1252.
std::string DecodePlayListText(std::string_view bytes);

class CPlayList {
public:
    CPlayList() = default;
    // A list over entries that stay their owner's (the window's rows, in row order).
    explicit CPlayList(std::vector<const lvItem*> borrowed) : m_items(std::move(borrowed)) {}
    CPlayList(const CPlayList&) = delete;
    CPlayList& operator=(const CPlayList&) = delete;

    // Reads by the extension (".m3u" / ".pls", any case); another one shows string 225 and gives
    // 0. With `startResolving` the application starts resolving afterwards.
    int Load(const std::string& path, bool startResolving);
    // Writes by the extension; another one shows string 225 and gives 0.
    int Save(const std::string& path);
    // Appends the file's entries: 0 when the file cannot be opened, else 1.
    int ReadM3U(const std::string& path);
    // Appends the file's entries; 1 (also for a missing file).
    int ReadPLS(const std::string& path);
    // Writes the whole list through a temporary file renamed into place: 1 on success, 0 when the
    // folder cannot be made or the file cannot be written (the old file is then left as it was).
    int WriteM3U(const std::string& path);
    int WritePLS(const std::string& path);

    // One record of an extended M3U file (an information line and its path line, or one line):
    // the entry it names, or null.
    static std::unique_ptr<lvItem> ParseM3URecord(const std::vector<std::string>& record, const std::string& folder);

    size_t GetCount() const { return m_items.size(); }
    const lvItem* GetAt(size_t index) const { return index < m_items.size() ? m_items[index] : nullptr; }
    // The entries read from files, in list order; the list is empty afterwards.
    std::vector<std::unique_ptr<lvItem>> TakeEntries();

private:
    void Append(std::unique_ptr<lvItem> entry);

    std::vector<const lvItem*> m_items;
    std::vector<std::unique_ptr<lvItem>> m_owned;   // the read entries, until taken
};
