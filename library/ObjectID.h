#pragma once
// ContentDirectory object IDs of the media library.
//
// Text forms ("bnx-" + two characters + ":" is the seven-character prefix of a kind):
//   prefix + number                  a file, tree node, playlist file, smart playlist or DVD
//   prefix + number + ":" + parent   the same reached through the container whose ID is
//                                    `parent` (a complete ID text, which may carry its own parent)
//   prefix + number + ":" + path     watch folder, subfolder, file on disk, file by path
//   variant prefix + inner ID        an image variant of the object named by the inner ID
//   "bnx-x0:"/"x1:"/"x2:" + value    a virtual album, genre or artist container
//   a decimal number                 that number; "0" is the root tree node
// The root "bnx-pn:0" is written "0" in a parsed parent text; a missing parent is "-1".
//
// Texts come from clients, so Parse never trusts them: it runs in a loop (a chain of variant
// prefixes cannot exhaust the stack), and a number that does not fit 32 bits makes the whole
// ID invalid (IsValid() false, ID -1, kind 0) instead of wrapping to another object's number.
// A CObjectID is a value; it is not shared between threads.
#include <cstdint>
#include <string>
#include <string_view>

// Kind flags: file and container kinds are single bits, variants whole values.
namespace LibraryKind {
inline constexpr int32_t Audio = 1;
inline constexpr int32_t Image = 2;
inline constexpr int32_t Video = 4;
inline constexpr int32_t Document = 8;
inline constexpr int32_t Further = 16;
inline constexpr int32_t Other = 32;
inline constexpr int32_t TreeNode = 64;
inline constexpr int32_t PlaylistFile = 128;
inline constexpr int32_t SmartPlaylist = 256;
inline constexpr int32_t WatchFolder = 512;
inline constexpr int32_t SubFolder = 1024;
inline constexpr int32_t DiskFile = 2048;
inline constexpr int32_t DVD = 4096;
inline constexpr int32_t PathFile = 16384;
inline constexpr int32_t VariantFirst = 32768;   // "bnx-00:" ... "bnx-10:" are 32768 + 0..10
inline constexpr int32_t VariantLast = 32778;
inline constexpr int32_t VirtualAlbum = 36864;   // "bnx-x0:"
inline constexpr int32_t VirtualGenre = 36865;   // "bnx-x1:"
inline constexpr int32_t VirtualArtist = 36866;  // "bnx-x2:"
inline constexpr int32_t JpegVariant = 36867;    // "bnx-x3:"

inline constexpr int32_t AllFiles = 63;
inline constexpr int32_t AllContainers = 6080;
inline constexpr int32_t All = 6143;

constexpr bool IsVariantKind(int32_t kind)
{
    return (kind >= VariantFirst && kind <= VariantLast) || kind == JpegVariant;
}
constexpr bool IsVirtualKind(int32_t kind) { return kind >= VirtualAlbum && kind <= VirtualArtist; }
// Exactly one of the stored kinds (not a combination).
constexpr bool IsFileKind(int32_t kind)
{
    return kind == Audio || kind == Image || kind == Video || kind == Document || kind == Further ||
           kind == Other;
}
constexpr bool IsContainerKind(int32_t kind)
{
    return kind == TreeNode || kind == PlaylistFile || kind == SmartPlaylist || kind == WatchFolder ||
           kind == SubFolder || kind == DVD;
}
} // namespace LibraryKind

class CObjectID {
public:
    CObjectID() = default;
    // Stores the text, parses it with the parent flag, then builds the ID text with parent.
    CObjectID(std::string_view text, bool parentFlag);
    // Stores the fields and builds the ID text and the ID text with parent from them.
    CObjectID(int32_t id, int32_t kind, std::string parent, std::string path);

    // Fills ID, kinds, parent, path (and the variant and virtual fields) from m_strID.
    // False when the text is refused (a number out of range); the fields then name no object.
    bool Parse(bool parentFlag);
    // m_strID from ID, kind and path.
    void BuildID();
    // m_strIDWithParent from ID, kind, parent and path.
    void BuildIDWithParent();
    // The short form: prefix + number, without parent or path (kept in m_strShort).
    const std::string& Format();
    // Variant prefix + ID text for a variant kind, else the empty text (kept in m_strVariant).
    const std::string& FormatVariant(int32_t variantKind);
    bool IsVariant() const { return m_lOuterKind != 0; }
    bool IsValid() const { return m_bValid; }

    // The seven-character prefix of a kind, or nullptr when the kind has none of its own.
    static const char* PrefixOfKind(int32_t kind);
    // The kind of a seven-character prefix (exact, case-sensitive), 0 when it is none.
    static int32_t KindOfPrefix(std::string_view prefix);

    int32_t m_lID = 0;             // the object's number; -1 when the text carries none
    int32_t m_lKind = 0;           // kind flags of the innermost object
    int32_t m_lOuterKind = 0;      // the variant's kind for a variant, else 0
    std::string m_strParent;       // parent ID, "0" for the root, "-1" for none
    std::string m_strPath;         // path of a path kind
    std::string m_strID;           // the parsed text (a variant's inner text), or built
    std::string m_strIDWithParent; // built: ID text plus ":" plus parent or path
    std::string m_strShort;        // result of Format
    std::string m_strVariant;      // a variant's whole text, or the result of FormatVariant
    std::string m_strVirtualValue; // the text after "bnx-x0:" ... "bnx-x2:"
    bool m_bVirtual = false;
    bool m_bValid = true;
};

// Decimal value of a text the way the C run time's atoi reads it (leading blanks, a sign,
// digits up to the first non-digit; no digits is 0). False when the value overflows 32 bits.
bool ParseObjectNumber(std::string_view text, int32_t& value);

// The ID text that a parsed parent text stands for: none ("-1") is the empty text, "0" the
// root "bnx-pn:0", any other text itself.
std::string ParentIdText(const std::string& parentText);
