#pragma once
// The DLNA protocolInfo of every resource the media server offers, and the
// contentFeatures.dlna.org header that goes with it. The DIDL-Lite writer announces a resource
// with its protocolInfo and the HTTP media server later sends it with the header; both take
// them from here, so a renderer is told the same profile and flags twice.
//
// Contract
// - Pure functions of their arguments over constant tables; any thread may call them.
// - A protocolInfo is "http-get:*:" + MIME + ":" + fourth field. The fourth field is "*" when
//   the resource carries no DLNA fields, else the DLNA parameters ("DLNA.ORG_PN=...;...").
//   An item's stored protocolInfo text replaces the whole value.
// - Texts are returned by value; the table rows are static and live for the process.
#include <cstdint>
#include <string>
#include <string_view>

namespace dlna {

// Kinds of the variant object IDs (their outer kind) that name a rendering of an item's picture
// or thumbnail.
inline constexpr int32_t kAlbumArt = 0x8000;
inline constexpr int32_t kJpegTn = 0x8001;
inline constexpr int32_t kJpegSm = 0x8002;
inline constexpr int32_t kJpegMed = 0x8003;
inline constexpr int32_t kJpegLrg = 0x8004;
inline constexpr int32_t kJpegSmIco = 0x8005;
inline constexpr int32_t kJpegLrgIco = 0x8006;
inline constexpr int32_t kPngSmIco = 0x8007;
inline constexpr int32_t kPngLrgIco = 0x8008;
inline constexpr int32_t kPngTn = 0x8009;
// The JPEG form of a picture at its own size, which the console form offers for other pictures.
inline constexpr int32_t kJpegRendering = 0x9003;

// One rendering offered as a res element: its DLNA profile and the box the profile allows.
struct VariantResource {
    int32_t kind;
    int boxWidth;
    int boxHeight;
    const char* mime;         // "image/jpeg" or "image/png"
    const char* profile;      // DLNA.ORG_PN value
    bool profileAttribute;    // whether the res carries dlna:profileID
};
// The row of a variant kind 0x8001..0x8009; null for every other kind (album art included: it
// is announced as upnp:albumArtURI, not as a res).
const VariantResource* FindVariantResource(int32_t kind);

// The rendering that the album art is: the thumbnail-sized JPEG.
inline constexpr int32_t kAlbumArtRendering = kJpegTn;

// "JPEG_SM"; "JPEG_MED" above 640 x 480; "JPEG_LRG" above 1024 x 768 (either side).
const char* JpegProfile(int width, int height);

// The protocolInfo of an item's own file: "http-get:*:" + MIME + the DLNA field that the MIME
// type (any case) calls for; audio/m4a and video/x-m4v are offered as audio/mp4 and video/mp4,
// a JPEG picture gets the profile of its size. A stored protocolInfo text replaces the whole
// value, except the text "audio/mp4", which stands for that MIME type.
std::string MainProtocolInfo(const std::string& mime, const std::string& storedProtocolInfo, int width, int height);

// The protocolInfo of the Xbox 360 form: the stored text when there is one, else
// "http-get:*:" + MIME + the console's field for MPEG video, MP3 and WMA (":*" otherwise).
std::string XboxProtocolInfo(const std::string& mime, const std::string& storedProtocolInfo);

// The protocolInfo of a rendering 0x8001..0x8009 ("...:DLNA.ORG_PN=<profile>;DLNA.ORG_OP=01;
// DLNA.ORG_CI=1", converted content); empty for every other kind.
std::string VariantProtocolInfo(int32_t kind);

// What the HTTP server knows of the resource that a key names.
struct Resource {
    int32_t variantKind = 0;          // the key's outer kind; 0 for the item's own file
    std::string mime;                 // content type of the item's own file (unused for renderings)
    std::string storedProtocolInfo;   // the item's stored text, usually empty
    int width = 0;                    // the item's picture size
    int height = 0;
};
// The protocolInfo that the ContentDirectory announces for that resource: the item's own file
// as Browse writes it (MainProtocolInfo), a rendering 0x8001..0x8009 by its row, the album art
// as the JPEG_TN rendering, the console's JPEG form as the console's answer writes it; empty
// for kinds that have no rendering. (The console's answer names an item's own file too, with
// fewer DLNA fields; a renderer that reads the header is told the fuller Browse form.)
std::string ResourceProtocolInfo(const Resource& resource);

// The fourth field of a protocolInfo, which is what contentFeatures.dlna.org carries; empty
// when that field is "*", empty or missing, or holds a control character (no header is sent
// then).
std::string ContentFeatures(std::string_view protocolInfo);

// The request header a DLNA renderer names its transfer mode in, and the answer's header.
inline constexpr std::string_view kTransferModeHeader = "transferMode.dlna.org";
// The transfer mode to answer a request's transferMode.dlna.org value with: "Streaming",
// "Interactive" or "Background" for that value (any case, blanks around it ignored); empty for
// any other value, and then no header is sent.
std::string_view TransferModeAnswer(std::string_view requested);

} // namespace dlna
