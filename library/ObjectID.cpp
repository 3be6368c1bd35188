/*
 * Converts between the text IDs of library objects and their parts: number, kind bits, parent and
 * path. One table pairs prefixes with exact kinds; the other ranks single kind bits and says what
 * follows the number in a built text. Parse reads m_strID into the other fields, while the Build
 * and Format methods turn fields back into text kept in members. These texts are not refreshed
 * when a field changes, so the builders must be called again, and BuildID must run before
 * FormatVariant, which reads m_strID.
 */
#include "library/ObjectID.h"

#include <limits>

namespace {

struct PrefixEntry {
    const char* prefix;
    int32_t kind;
};

// The 29 prefixes; every one is exactly seven characters.
constexpr PrefixEntry kPrefixes[] = {
    {"bnx-fa:", LibraryKind::Audio},      {"bnx-fi:", LibraryKind::Image},
    {"bnx-fv:", LibraryKind::Video},      {"bnx-fd:", LibraryKind::Document},
    {"bnx-fz:", LibraryKind::Further},    {"bnx-fo:", LibraryKind::Other},
    {"bnx-pn:", LibraryKind::TreeNode},   {"bnx-pr:", LibraryKind::PlaylistFile},
    {"bnx-ps:", LibraryKind::SmartPlaylist}, {"bnx-wf:", LibraryKind::WatchFolder},
    {"bnx-wc:", LibraryKind::SubFolder},  {"bnx-ff:", LibraryKind::DiskFile},
    {"bnx-pd:", LibraryKind::DVD},        {"bnx-rf:", LibraryKind::PathFile},
    {"bnx-00:", 32768}, {"bnx-01:", 32769}, {"bnx-02:", 32770}, {"bnx-03:", 32771},
    {"bnx-04:", 32772}, {"bnx-05:", 32773}, {"bnx-06:", 32774}, {"bnx-07:", 32775},
    {"bnx-08:", 32776}, {"bnx-09:", 32777}, {"bnx-10:", 32778},
    {"bnx-x0:", LibraryKind::VirtualAlbum}, {"bnx-x1:", LibraryKind::VirtualGenre},
    {"bnx-x2:", LibraryKind::VirtualArtist}, {"bnx-x3:", LibraryKind::JpegVariant},
};
static_assert(std::size(kPrefixes) == 29);
constexpr size_t kPrefixLength = 7;

// Kinds whose text carries a path after the number. Parse tests this mask while the builders
// follow the NumberAndPath rows of kBuildOrder, so both must name the same four kinds or a built
// text would not read back correctly.
constexpr int32_t kPathKinds = LibraryKind::WatchFolder | LibraryKind::SubFolder |
                               LibraryKind::DiskFile | LibraryKind::PathFile;

// The bits that decide a text form, in the order they are tested.
enum class Form { Number, NumberAndPath, NumberAndParent };
struct KindRule {
    int32_t bit;
    Form plain;       // BuildID
    Form withParent;  // BuildIDWithParent
};
// The first row whose bit is set wins, so order matters for combined kinds: 2049 (DiskFile with
// Audio) is written as "bnx-ff:" with a path. Each bit also needs its own entry in kPrefixes,
// since the builders make a std::string from the prefix found, which must not be null.
constexpr KindRule kBuildOrder[] = {
    {LibraryKind::TreeNode, Form::Number, Form::NumberAndParent},
    {LibraryKind::SmartPlaylist, Form::Number, Form::NumberAndParent},
    {LibraryKind::DVD, Form::Number, Form::NumberAndParent},
    {LibraryKind::WatchFolder, Form::NumberAndPath, Form::NumberAndPath},
    {LibraryKind::SubFolder, Form::NumberAndPath, Form::NumberAndPath},
    {LibraryKind::DiskFile, Form::NumberAndPath, Form::NumberAndPath},
    {LibraryKind::PathFile, Form::NumberAndPath, Form::NumberAndPath},
    {LibraryKind::PlaylistFile, Form::Number, Form::NumberAndParent},
    {LibraryKind::Audio, Form::Number, Form::NumberAndParent},
    {LibraryKind::Video, Form::Number, Form::NumberAndParent},
    {LibraryKind::Image, Form::Number, Form::NumberAndParent},
    {LibraryKind::Document, Form::Number, Form::NumberAndParent},
    {LibraryKind::Other, Form::Number, Form::NumberAndParent},
    {LibraryKind::Further, Form::Number, Form::NumberAndParent},
};

const KindRule* RuleFor(int32_t kind)
{
    for (const auto& rule : kBuildOrder)
        if (kind & rule.bit)
            return &rule;
    // Kind 0, left by a plain nonzero number or a refused text, ends here; callers then write the
    // bare number.
    return nullptr;
}

const char* RootText = "bnx-pn:0";

} // namespace

bool ParseObjectNumber(std::string_view text, int32_t& value)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t magnitude = 0;
    // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is refused.
    // The check after each digit stops the 64-bit magnitude long before it could overflow itself.
    const int64_t limit = negative ? -int64_t(std::numeric_limits<int32_t>::min())
                                   : int64_t(std::numeric_limits<int32_t>::max());
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit) {
            value = 0;
            return false;
        }
    }
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

std::string ParentIdText(const std::string& parentText)
{
    if (parentText == "-1")
        return {};
    if (parentText == "0")
        return "bnx-pn:0";
    return parentText;
}

CObjectID::CObjectID(std::string_view text, bool parentFlag) : m_strID(text)
{
    Parse(parentFlag);
    // Needs the fields Parse has just filled. After a refused text they are ID -1 and kind 0, so
    // the result is "-1"; callers learn of the refusal through IsValid.
    BuildIDWithParent();
}

CObjectID::CObjectID(int32_t id, int32_t kind, std::string parent, std::string path)
    : m_lID(id), m_lKind(kind), m_strParent(std::move(parent)), m_strPath(std::move(path))
{
    BuildID();
    BuildIDWithParent();
}

const char* CObjectID::PrefixOfKind(int32_t kind)
{
    // Compares for equality, not by bit, so a combination of kinds finds no prefix.
    for (const auto& entry : kPrefixes)
        if (entry.kind == kind)
            return entry.prefix;
    return nullptr;
}

int32_t CObjectID::KindOfPrefix(std::string_view prefix)
{
    if (prefix.size() != kPrefixLength)
        return 0;
    for (const auto& entry : kPrefixes)
        if (prefix == entry.prefix)
            return entry.kind;
    return 0;
}

bool CObjectID::Parse(bool parentFlag)
{
    m_strVariant.clear();
    m_strParent = "-1";
    m_strPath.clear();
    m_strVirtualValue.clear();
    m_bVirtual = false;
    m_lOuterKind = 0;
    m_lKind = 0;
    m_lID = 0;
    m_bValid = true;

    auto refuse = [this] {
        m_bValid = false;
        m_lID = -1;
        m_lKind = 0;
        m_lOuterKind = 0;
        m_strParent = "-1";
        m_strPath.clear();
        return false;
    };

    // A variant names the object of its inner text: peel variant prefixes in a loop.
    size_t start = 0;
    std::string_view whole = m_strID;
    for (;;) {
        std::string_view text = whole.substr(start);
        int32_t kind = text.size() >= kPrefixLength ? KindOfPrefix(text.substr(0, kPrefixLength)) : 0;
        if (LibraryKind::IsVariantKind(kind)) {
            // Only the first prefix stores the whole text, but each one overwrites the kind:
            // "bnx-00:bnx-x3:bnx-fi:5" is kept in full and ends with the kind of "bnx-x3:".
            if (m_lOuterKind == 0)
                m_strVariant = std::string(text);
            m_lOuterKind = kind;
            start += kPrefixLength;
            continue;
        }
        if (start > 0) {
            // The ID text of a variant is its inner text.
            m_strID = std::string(text);
            // Both views pointed into the old contents of m_strID, which the assignment has
            // replaced, so they are set again before further use.
            whole = m_strID;
            text = whole;
        }

        if (kind == 0) {
            if (!ParseObjectNumber(text, m_lID))
                return refuse();
            // Text without leading digits, even an empty one, reads as 0 and so names the root
            // just as "0" does.
            if (m_lID == 0)
                m_lKind = LibraryKind::TreeNode;
            return true;
        }

        m_lKind = kind;
        std::string_view rest = text.substr(kPrefixLength);
        if (LibraryKind::IsVirtualKind(kind)) {
            m_bVirtual = true;
            m_strVirtualValue = std::string(rest);
            return true;
        }
        // "bnx-ff:12:C:/a" gives ID 12 and path "C:/a": the search stops at the first separator,
        // so later colons stay in the path.
        if (kind & kPathKinds) {
            if (rest.empty()) {
                m_lID = -1;
                return true;
            }
            // The first character after the prefix is never the separator.
            size_t colon = text.size() > kPrefixLength + 1 ? text.find(':', kPrefixLength + 1)
                                                           : std::string_view::npos;
            std::string_view number = colon == std::string_view::npos
                                          ? rest
                                          : text.substr(kPrefixLength, colon - kPrefixLength);
            if (!number.empty() && !ParseObjectNumber(number, m_lID))
                return refuse();
            if (colon != std::string_view::npos)
                m_strPath = std::string(text.substr(colon + 1));
            return true;
        }
        // Number parsing stops at the first non-digit, so "bnx-fa:12:bnx-pn:3" gives 12 here and
        // the parent stays "-1".
        if (!parentFlag) {
            if (rest.empty()) {
                m_lID = -1;
                return true;
            }
            return ParseObjectNumber(rest, m_lID) || refuse();
        }
        if (rest.empty()) {
            m_lID = -1;
            return true;
        }
        size_t colon = rest.find(':');
        if (colon == std::string_view::npos) {
            // A plain ID read with the parent flag names object 0.
            m_lID = 0;
            return true;
        }
        if (!ParseObjectNumber(rest.substr(0, colon), m_lID))
            return refuse();
        // Only the first colon splits, so a parent keeps its own parent:
        // "bnx-fa:5:bnx-ps:7:bnx-pn:0" gives ID 5 and parent "bnx-ps:7:bnx-pn:0". Just a parent
        // that is exactly the root is shortened.
        std::string_view parent = rest.substr(colon + 1);
        if (parent.empty())
            m_strParent = "-1";
        else if (parent == RootText)
            m_strParent = "0";
        else
            m_strParent = std::string(parent);
        return true;
    }
}

void CObjectID::BuildID()
{
    const KindRule* rule = RuleFor(m_lKind);
    if (!rule) {
        m_strID = std::to_string(m_lID);
        return;
    }
    // The prefix is looked up by the matched bit, because m_lKind may combine several and would
    // then find none.
    m_strID = std::string(PrefixOfKind(rule->bit)) + std::to_string(m_lID);
    if (rule->plain == Form::NumberAndPath)
        m_strID += ":" + m_strPath;
}

void CObjectID::BuildIDWithParent()
{
    // Reverses the shortening done in Parse. A missing parent is written out as it is, as in
    // "bnx-fa:5:-1", which reads back as "-1".
    const std::string parent = m_strParent == "0" ? std::string(RootText) : m_strParent;
    const KindRule* rule = RuleFor(m_lKind);
    if (!rule) {
        m_strIDWithParent = std::to_string(m_lID);
        return;
    }
    m_strIDWithParent = std::string(PrefixOfKind(rule->bit)) + std::to_string(m_lID) + ":";
    m_strIDWithParent += rule->withParent == Form::NumberAndPath ? m_strPath : parent;
}

const std::string& CObjectID::Format()
{
    const KindRule* rule = RuleFor(m_lKind);
    m_strShort = rule ? std::string(PrefixOfKind(rule->bit)) + std::to_string(m_lID)
                      : std::to_string(m_lID);
    // The reference is to a member, so the next Format call on this object changes the text behind
    // it.
    return m_strShort;
}

const std::string& CObjectID::FormatVariant(int32_t variantKind)
{
    // Either branch replaces the variant text that Parse may have stored.
    if (LibraryKind::IsVariantKind(variantKind))
        m_strVariant = std::string(PrefixOfKind(variantKind)) + m_strID;
    else
        m_strVariant.clear();
    return m_strVariant;
}
