/*
 * Builds DLNA protocolInfo texts from constant tables and cuts the header value back out of them.
 * ResourceProtocolInfo chooses the builder by the resource's variant kind: the main form for an
 * item's own file, the console form for the JPEG rendering, a table row for the other renderings.
 * The HTTP handlers pass its result to ContentFeatures, which keeps the fourth field. MIME types
 * are compared without regard to case, but the output keeps the spelling it was given unless an
 * alias replaced it. Nothing is remembered between calls, so they may come in any order.
 */
#include "mediaserver/http/DlnaProtocolInfo.h"

#include "platform/win/CodePage.h"

namespace dlna {

namespace {

constexpr VariantResource kVariantResources[] = {
    {kJpegTn, 160, 160, "image/jpeg", "JPEG_TN", true},
    {kJpegSm, 640, 480, "image/jpeg", "JPEG_SM", true},
    {kJpegMed, 1024, 768, "image/jpeg", "JPEG_MED", true},
    {kJpegLrg, 4096, 4096, "image/jpeg", "JPEG_LRG", true},
    {kJpegSmIco, 48, 48, "image/jpeg", "JPEG_SM_ICO", false},
    {kJpegLrgIco, 120, 120, "image/jpeg", "JPEG_LRG_ICO", false},
    {kPngSmIco, 48, 48, "image/png", "PNG_SM_ICO", false},
    {kPngLrgIco, 120, 120, "image/png", "PNG_LRG_ICO", false},
    {kPngTn, 160, 160, "image/png", "PNG_TN", true},
};

constexpr const char* kPrefix = "http-get:*:";

// The DLNA field of a resource, by MIME type.
struct MimeField {
    const char* mime;
    const char* field;  // nullptr: the JPEG profile of the picture's size
};
// Each field brings its own leading colon, because it is appended directly to the MIME type. A
// type without a row ends in ":*".
constexpr MimeField kMainFields[] = {
    {"video/mpeg", ":DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01"},
    {"audio/mp4", ":DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01"},
    {"video/mp4", ":DLNA.ORG_OP=01"},
    {"audio/mpeg", ":DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"},
    {"audio/x-ms-wma", ":DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
    {"image/jpeg", nullptr},
    {"video/avi", ":DLNA.ORG_OP=01"},
};

// Every row here needs a field: XboxProtocolInfo appends it without the null check that
// MainProtocolInfo makes.
constexpr MimeField kXboxFields[] = {
    {"video/mpeg", ":DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01"},
    {"audio/mpeg", ":DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"},
    {"audio/x-ms-wma", ":DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
};

// Players that cannot take the later names of these types get the common ones.
struct MimeAlias {
    const char* from;
    const char* to;
};
constexpr MimeAlias kMimeAliases[] = {{"audio/m4a", "audio/mp4"}, {"video/x-m4v", "video/mp4"}};

// A picture's own file is the original; a rendering is converted content.
constexpr const char* kOriginalJpegFlags = ";DLNA.ORG_OP=01;DLNA.ORG_CI=0";
constexpr const char* kRenderingFlags = ";DLNA.ORG_OP=01;DLNA.ORG_CI=1";

} // namespace

const VariantResource* FindVariantResource(int32_t kind)
{
    for (const VariantResource& row : kVariantResources)
        if (row.kind == kind)
            return &row;
    return nullptr;
}

const char* JpegProfile(int width, int height)
{
    const char* profile = "JPEG_SM";
    // The second test overrides the first, so the larger side decides: 800 x 600 gives JPEG_MED,
    // 600 x 900 gives JPEG_LRG. An unknown size of 0 x 0 stays JPEG_SM.
    if (width > 640 || height > 480)
        profile = "JPEG_MED";
    if (width > 1024 || height > 768)
        profile = "JPEG_LRG";
    return profile;
}

std::string MainProtocolInfo(const std::string& mime, const std::string& storedProtocolInfo, int width, int height)
{
    if (!storedProtocolInfo.empty() && storedProtocolInfo != "audio/mp4")
        return storedProtocolInfo;
    std::string type = storedProtocolInfo.empty() ? mime : storedProtocolInfo;
    // Aliases go first because kMainFields has rows for the common names only; audio/m4a would
    // otherwise end in ":*".
    for (const MimeAlias& alias : kMimeAliases)
        if (platform::win::EqualsNoCase(type, alias.from))
            type = alias.to;
    for (const MimeField& row : kMainFields) {
        if (!platform::win::EqualsNoCase(type, row.mime))
            continue;
        if (row.field)
            return kPrefix + type + row.field;
        // A 1600 x 1200 picture gives
        // "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0".
        return kPrefix + type + ":DLNA.ORG_PN=" + JpegProfile(width, height) + kOriginalJpegFlags;
    }
    return kPrefix + type + ":*";
}

std::string XboxProtocolInfo(const std::string& mime, const std::string& storedProtocolInfo)
{
    if (!storedProtocolInfo.empty())
        return storedProtocolInfo;
    for (const MimeField& row : kXboxFields)
        if (platform::win::EqualsNoCase(mime, row.mime))
            return kPrefix + mime + row.field;
    return kPrefix + mime + ":*";
}

std::string VariantProtocolInfo(int32_t kind)
{
    const VariantResource* row = FindVariantResource(kind);
    // The empty text has no colons, so ContentFeatures turns it into no header.
    if (!row)
        return {};
    return std::string(kPrefix) + row->mime + ":DLNA.ORG_PN=" + row->profile + kRenderingFlags;
}

std::string ResourceProtocolInfo(const Resource& resource)
{
    switch (resource.variantKind) {
    case 0:
        return MainProtocolInfo(resource.mime, resource.storedProtocolInfo, resource.width, resource.height);
    // Album art has no row of its own; passing its kind on unchanged would give an empty text.
    case kAlbumArt:
        return VariantProtocolInfo(kAlbumArtRendering);
    case kJpegRendering:
        return XboxProtocolInfo("image/jpeg", resource.storedProtocolInfo);
    default:
        return VariantProtocolInfo(resource.variantKind);
    }
}

std::string ContentFeatures(std::string_view protocolInfo)
{
    size_t at = 0;
    // Each pass steps over one colon. "http-get:*:video/avi:DLNA.ORG_OP=01" leaves
    // "DLNA.ORG_OP=01"; further colons would stay part of the fourth field.
    for (int field = 0; field < 3; ++field) {
        const size_t colon = protocolInfo.find(':', at);
        if (colon == std::string_view::npos)
            return {};
        at = colon + 1;
    }
    const std::string_view fourth = protocolInfo.substr(at);
    if (fourth.empty() || fourth == "*")
        return {};
    // A stored text comes from outside; a control character in a header would cost the whole reply.
    for (const char c : fourth)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return {};
    return std::string(fourth);
}

std::string_view TransferModeAnswer(std::string_view requested)
{
    // The answer is a view of these constants, not of the request, so it stays valid after the
    // request is gone and has a fixed spelling.
    static constexpr std::string_view kModes[] = {"Streaming", "Interactive", "Background"};
    while (!requested.empty() && (requested.front() == ' ' || requested.front() == '\t'))
        requested.remove_prefix(1);
    while (!requested.empty() && (requested.back() == ' ' || requested.back() == '\t'))
        requested.remove_suffix(1);
    for (const std::string_view mode : kModes)
        if (platform::win::EqualsNoCase(requested, mode))
            return mode;
    return {};
}

} // namespace dlna
