/*
 * Checks a path's extension, then hands the path to a freshly made iTunes parser that the manager
 * keeps, so its records stay readable through GetPlaylistParser until the next accepted path.
 */
#include "library/itunes/PlaylistParserManager.h"

#include "library/itunes/ITunesLibraryParser.h"

#include <new>
#include <string_view>

namespace {

// The extension is what follows the last "." of the file name (".xml" alone counts, as a
// Windows path's extension would).
bool HasXmlExtension(std::u16string_view path)
{
    const size_t slash = path.find_last_of(u'/');
    // A dot before the last slash belongs to a folder: "/music.xml/library" has its dot at 6 and
    // its last slash at 10, so it has no extension.
    const size_t dot = path.find_last_of(u'.');
    if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash))
        return false;
    const std::u16string_view ext = path.substr(dot);
    if (ext.size() != 4)
        return false;
    const char16_t* wanted = u".xml";
    for (size_t i = 0; i < 4; ++i) {
        char16_t c = ext[i];
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != wanted[i])
            return false;
    }
    return true;
}

} // namespace

CPlaylistParserManager::CPlaylistParserManager() noexcept = default;

CPlaylistParserManager::~CPlaylistParserManager() = default;

void CPlaylistParserManager::DisplayData() noexcept {}

CPlaylistParser* CPlaylistParserManager::GetPlaylistParser() noexcept
{
    return m_pParser.get();
}

int CPlaylistParserManager::ParsePlaylist(const char16_t* path) noexcept
{
    if (path == nullptr || !HasXmlExtension(path))
        return PLAYLIST_E_EXTENSION;
    auto* parser = new (std::nothrow) CITunesLibraryParser;
    if (parser == nullptr)
        return PLAYLIST_E_OUTOFMEMORY;
    // Stored before parsing, so even a failed Parse leaves the new parser in place, and pointers
    // into the earlier one dangle.
    m_pParser.reset(parser);
    return m_pParser->Parse(path);
}
