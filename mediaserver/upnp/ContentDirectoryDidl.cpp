// The DIDL-Lite writers of CContentDirectoryService: one item or container element per library
// entry, with the res elements whose URLs the HTTP media server answers.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "foundation/log/LogClient.h"
#include "library/ContainerBrowser.h"
#include "library/FileStatMemo.h"
#include "library/MediaItemFiles.h"
#include "library/MediaLibrary.h"
#include "library/PictureWork.h"
#include "library/Thumbnails.h"
#include "mediaserver/upnp/ContentDirectoryService.h"
#include "platform/imaging/Image.h"
#include "platform/win/CodePage.h"

namespace {

// A remote item's type is found by its extension alone, through a local path of that name.
constexpr const char* kRemoteLookupPath = "/remote-item.";

// Keeps only the file kind bits, so the result can be compared with Audio, Video or Image and is 0
// when none of those bits is set.
int32_t FileKindOf(const CLibraryObject& entry)
{
    return entry.m_lKind & LibraryKind::AllFiles;
}

bool IsContainerEntry(const CLibraryObject& entry)
{
    return (entry.m_lKind & LibraryKind::AllContainers) != 0;
}

// Chosen by the kind in a virtual object id. A kind without a class of its own is shown as a plain
// storage folder.
const char* VirtualContainerClass(int32_t kind)
{
    switch (kind) {
    case LibraryKind::VirtualAlbum:
        return "object.container.album.musicAlbum";
    case LibraryKind::VirtualGenre:
        return "object.container.genre.musicGenre";
    case LibraryKind::VirtualArtist:
        return "object.container.person.musicArtist";
    default:
        return "object.container.StorageFolder";
    }
}

std::string Resolution(int width, int height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

} // namespace

// Asks the HTTP server for the URL of a key and cuts it to didl::kMaxUrlLength. When it returns
// false the server gave no URL, and callers then leave out the element or resource.
bool CContentDirectoryService::FindUrl(const std::string& key, std::string& url)
{
    if (!UlvexHttpFindUrl(m_hHttpServer, key, &url))
        return false;
    if (url.size() > didl::kMaxUrlLength)
        url.resize(didl::kMaxUrlLength);
    return true;
}

// Finds the MIME type first, because the UPnP class is derived from it and the extension. An
// item's stored protocol text takes precedence over the server's lookup, and a failed lookup means
// the entry cannot be described.
bool CContentDirectoryService::GetUpnpClass(const std::string& path, std::string& mime, std::string& upnpClass,
                                            const CLibraryObject& entry)
{
    const auto* item = dynamic_cast<const CMediaItem*>(&entry);
    const std::string extension = item ? item->m_strExtension : std::string();
    std::string lookup = path;
    // The stored extension may come with or without its dot: both ".mp3" and "mp3" give
    // "/remote-item.mp3".
    if (!IsContainerEntry(entry) && IsRemoteUrl(path))
        lookup = kRemoteLookupPath + (extension.starts_with('.') ? extension.substr(1) : extension);
    if (item && !item->m_strProtocolInfo.empty())
        mime = item->m_strProtocolInfo;
    else if (!UlvexHttpFindContentType(m_hHttpServer, lookup, &mime))
        return false;
    upnpClass = didl::ItemClass(extension, mime);
    return true;
}

// Gives the size that the scaled renderings are computed from. For audio and video that is the
// stored thumbnail, which has to be read and measured; other kinds use the figures the library
// already holds.
CContentDirectoryService::SourcePicture CContentDirectoryService::GetSourcePicture(const CMediaItem& item)
{
    SourcePicture source;
    const int32_t kind = FileKindOf(item);
    if (kind != LibraryKind::Audio && kind != LibraryKind::Video) {
        source.width = item.m_lWidth;
        source.height = item.m_lHeight;
        source.colorDepth = item.m_lColorDepth;
        return source;
    }
    std::vector<uint8_t> bytes;
    // Without a library, a readable thumbnail or any bytes, the picture is returned without
    // measurements, and the caller carries on with that.
    if (!m_pMediaLibrary || !library::GetThumbnailData(*m_pMediaLibrary, item, bytes) || bytes.empty())
        return source;
    platform::imaging::ImageInfo info;
    if (!library::PictureFactsOf(bytes, info))
        return source;
    source.width = info.width;
    source.height = info.height;
    source.colorDepth = info.bitsPerPixel;
    return source;
}

// Computes the size a rendering will have by fitting the source into the box of its table row; a
// kind without a row gets an empty box. The colour depth is the source's, unchanged.
void CContentDirectoryService::GetImageSize(const SourcePicture& source, int32_t kind, int& width, int& height,
                                            int& colorDepth)
{
    const didl::VariantResource* row = didl::FindVariantResource(kind);
    const didl::PictureSize box = row ? didl::PictureSize{row->boxWidth, row->boxHeight} : didl::PictureSize{};
    const didl::PictureSize size = didl::FitIntoBox({source.width, source.height}, box);
    width = size.width;
    height = size.height;
    colorDepth = source.colorDepth;
}

// Adds one res element for a rendering. The table row and the URL are settled before the document
// is touched, so false means nothing was added.
bool CContentDirectoryService::AddImageResources(didl::CDidlDocument& document, int32_t kind, const std::string& path,
                                                 const SourcePicture& source, const std::string& objectID)
{
    const didl::VariantResource* row = didl::FindVariantResource(kind);
    if (!row)
        return false;
    std::string url;
    if (IsRemoteUrl(path)) {
        // A remote file has no rendering URL of its own, so the resource points at the file's
        // address.
        url = path.substr(0, didl::kMaxUrlLength);
    } else {
        CObjectID id(objectID, true);
        if (!FindUrl(id.FormatVariant(kind), url))
            return false;
    }
    document.AddElement("res", url);
    // The handle must be taken directly after AddElement, while the new res is still the current
    // element; the attributes below are attached through it.
    const int res = document.GetCurrentElement();
    if (row->profileAttribute) {
        document.SetAttribute(res, "dlna:profileID", row->profile);
        document.SetAttribute(res, "xmlns:dlna", didl::kDlnaNamespace);
    }
    document.SetAttribute(res, "protocolInfo", didl::VariantProtocolInfo(kind));
    int width = 0, height = 0, colorDepth = 0;
    GetImageSize(source, kind, width, height, colorDepth);
    document.SetAttribute(res, "resolution", Resolution(width, height));
    if (colorDepth > 0)
        document.SetAttribute(res, "colorDepth", std::to_string(colorDepth));
    return true;
}

bool CContentDirectoryService::AddPngResources(didl::CDidlDocument& document, int32_t kind, const std::string& path,
                                               const SourcePicture& source, const std::string& objectID)
{
    // The PNG renderings differ from the JPEG ones only in their table row.
    return AddImageResources(document, kind, path, source, objectID);
}

// Writes the full description of an entry. Every check that can fail comes before the first
// AddElement, so false leaves the document as it was and the caller can skip the entry.
bool CContentDirectoryService::WriteItem(didl::CDidlDocument& document, const CLibraryObject& entry,
                                         const std::string& path, const std::string& parentText)
{
    const bool container = IsContainerEntry(entry);
    const auto* item = container ? nullptr : dynamic_cast<const CMediaItem*>(&entry);
    const CObjectID id(entry.m_strObjectID, true);
    const bool local = !IsRemoteUrl(path);

    std::string mime, upnpClass, url;
    if (!container) {
        if (!GetUpnpClass(path, mime, upnpClass, entry))
            return false;
        // A disk listing has just found the file inside a watch folder; anything else is asked.
        if (!(item && item->m_bListedInside) && !UlvexHttpFileExists(m_hHttpServer, entry.m_strObjectID))
            return false;
        if (local) {
            if (!FindUrl(entry.m_strObjectID, url))
                return false;
        } else {
            url = path.substr(0, didl::kMaxUrlLength);
        }
    } else {
        upnpClass = "object.container";
    }

    // The library calls its root "bnx-pn:0", while ContentDirectory clients expect id "0" with
    // parent "-1". A direct child of the root therefore has its parent "bnx-pn:0" written as "0".
    const bool root = entry.m_strObjectID == "bnx-pn:0";
    document.AddElement(container ? "container" : "item", "");
    const int element = document.GetCurrentElement();
    document.SetAttribute(element, "id", root ? "0" : id.m_strIDWithParent);
    // DIDL-Lite knows "searchable" on containers only; on an item it is a stray attribute that
    // every client reads past.
    if (container)
        document.SetAttribute(element, "searchable", "true");
    std::string parentID = parentText;
    if (root)
        parentID = "-1";
    else if (platform::win::EqualsNoCase(parentText, "bnx-pn:0"))
        parentID = "0";
    document.SetAttribute(element, "parentID", parentID);
    document.SetAttribute(element, "restricted", "true");
    // The count may need a disk folder to be listed, so this attribute can cost more than the rest
    // of the element.
    if (container)
        document.SetAttribute(element, "childCount", std::to_string(CountMembers(entry)));

    // From here on each way out must call LeaveElement, or the next entry would be nested inside
    // this one.
    document.EnterElement();
    document.AddElement("dc:title", entry.m_strTitle);
    document.AddElement("upnp:class", upnpClass);
    // Containers, and entries that are not media items, end with title and class.
    if (!item) {
        document.LeaveElement();
        return true;
    }

    const int32_t kind = FileKindOf(*item);
    // An empty tag says nothing a renderer could show; left out, it costs the client nothing
    // to read (a page of untagged files is a third smaller without them).
    const auto addKnown = [&document](const char* name, const std::string& value) {
        if (!value.empty())
            document.AddElement(name, value);
    };
    // The composer is preferred as creator, and the artist stands in when there is none.
    addKnown("dc:creator", item->m_strComposer.empty() ? item->m_strArtist : item->m_strComposer);
    addKnown("upnp:artist", item->m_strArtist);
    addKnown("upnp:album", item->m_strAlbum);
    addKnown("upnp:genre", item->m_strGenre);

    document.AddElement("res", url);
    const int res = document.GetCurrentElement();
    if (item->m_lColorDepth > 0)
        document.SetAttribute(res, "colorDepth", std::to_string(item->m_lColorDepth));
    if (item->m_llDuration > 0)
        document.SetAttribute(res, "duration", didl::FormatDuration(item->m_llDuration));
    // The bitrate attribute of res counts bytes per second, so 192000 bits are written as 24000.
    if (item->m_lBitRate > 0)
        document.SetAttribute(res, "bitrate", std::to_string(item->m_lBitRate / 8));
    if (item->m_lSampleRate > 0)
        document.SetAttribute(res, "sampleFrequency", std::to_string(item->m_lSampleRate));
    if (item->m_lWidth > 0 && item->m_lHeight > 0)
        document.SetAttribute(res, "resolution", Resolution(item->m_lWidth, item->m_lHeight));
    document.SetAttribute(res, "protocolInfo",
                          didl::MainProtocolInfo(mime, item->m_strProtocolInfo, item->m_lWidth, item->m_lHeight));
    document.SetAttribute(res, "size", std::to_string(item->m_llSize));
    // No importUri: it names where a control point may upload a resource, and this server
    // takes no uploads (a POST there is refused), so offering the play URL as one misleads.

    // Tracks count from 1: 0 is a file whose tag names no track.
    if (kind == LibraryKind::Audio && item->m_lTrack > 0)
        document.AddElement("upnp:originalTrackNumber", std::to_string(item->m_lTrack));

    if ((kind == LibraryKind::Audio || kind == LibraryKind::Video) && item->m_lThumbnailID >= 1) {
        if (local) {
            // The source is measured once and shared by the six renderings, since for audio and
            // video it means reading the thumbnail.
            const SourcePicture source = GetSourcePicture(*item);
            // The results are ignored on purpose: a rendering without a URL is left out and the
            // others are still offered.
            for (const int32_t variant : {didl::kJpegTn, didl::kJpegSmIco, didl::kJpegLrgIco})
                AddImageResources(document, variant, path, source, entry.m_strObjectID);
            for (const int32_t variant : {didl::kPngTn, didl::kPngSmIco, didl::kPngLrgIco})
                AddPngResources(document, variant, path, source, entry.m_strObjectID);
        }
        std::string artUrl;
        if (local) {
            CObjectID art(entry.m_strObjectID, true);
            if (!FindUrl(art.FormatVariant(didl::kAlbumArt), artUrl)) {
                // This way out skips the common end of the method, so the element has to be closed
                // here.
                document.LeaveElement();
                return true;
            }
        } else {
            artUrl = path.substr(0, didl::kMaxUrlLength);
        }
        document.AddElement("upnp:albumArtURI", artUrl);
        const int art = document.GetCurrentElement();
        // The row is used without a null check, so the variant table must keep an entry for this
        // rendering.
        document.SetAttribute(art, "dlna:profileID", didl::FindVariantResource(dlna::kAlbumArtRendering)->profile);
        document.SetAttribute(art, "xmlns:dlna", didl::kDlnaNamespace);
    }

    if (kind == LibraryKind::Image && local) {
        const SourcePicture source = GetSourcePicture(*item);
        // A larger rendering is offered only if the original exceeds its limit in at least one
        // direction. A 1600x1200 picture passes the 1024x768 and 640x480 tests but not the 4096
        // one, so it gets the medium and small versions besides the six fixed ones. A 3000x400
        // picture gets the same two through its width alone.
        if (item->m_lWidth > 4096 || item->m_lHeight > 4096)
            AddImageResources(document, didl::kJpegLrg, path, source, entry.m_strObjectID);
        if (item->m_lWidth > 1024 || item->m_lHeight > 768)
            AddImageResources(document, didl::kJpegMed, path, source, entry.m_strObjectID);
        if (item->m_lWidth > 640 || item->m_lHeight > 480)
            AddImageResources(document, didl::kJpegSm, path, source, entry.m_strObjectID);
        for (const int32_t variant : {didl::kJpegTn, didl::kJpegSmIco, didl::kJpegLrgIco})
            AddImageResources(document, variant, path, source, entry.m_strObjectID);
        for (const int32_t variant : {didl::kPngTn, didl::kPngSmIco, didl::kPngLrgIco})
            AddPngResources(document, variant, path, source, entry.m_strObjectID);
    }

    std::tm date{};
    // The date comes from the library if it is set and can be converted, otherwise from the file's
    // modification time, otherwise from the clock. A remote path is not passed to stat.
    if (item->m_dFullDate == 0 || !didl::DateOfStoredValue(item->m_dFullDate, date)) {
        struct stat info {};
        time_t moment = local && ::stat(path.c_str(), &info) == 0 ? info.st_mtime : std::time(nullptr);
        localtime_r(&moment, &date);
    }
    // tm_year counts from 1900, so 1987 is stored as 87. Month and day stay as found above.
    if (kind == LibraryKind::Audio && item->m_lYear > 0)
        date.tm_year = item->m_lYear - 1900;
    document.AddElement("dc:date", didl::FormatDidlDate(date, kind == LibraryKind::Audio));
    document.LeaveElement();
    return true;
}

// Counts what a client would see inside a container. Without a browser, or for a subfolder whose
// watch folder is not found, the answer is 0.
size_t CContentDirectoryService::CountMembers(const CLibraryObject& container)
{
    if (!m_pBrowser)
        return 0;
    uint32_t count = 0;
    if (container.m_lKind == LibraryKind::SubFolder) {
        // A folder on disk is listed only when it is browsed, so its members are counted from
        // the same listing the client will get.
        CObjectID id(container.m_strObjectID, true);
        if (const std::unique_ptr<CWatchFolderContainer> watchFolder = WatchFolderOfSubfolder(id))
            m_pBrowser->CountDiskFolder(id.m_strPath, watchFolder->m_lTraverse, watchFolder->m_strFilter, id.m_lID,
                                        "-1", count);
        return count;
    }
    m_pBrowser->CountContainerMembers(const_cast<CLibraryObject*>(&container), 0, LibraryKind::All, true, count);
    return count;
}

// The leaner counterpart of WriteItem for the console. A virtual or variant id makes the entry a
// container whatever its kind, and the parent id is written exactly as passed. As in WriteItem,
// the failing checks come before the first AddElement.
bool CContentDirectoryService::WriteContainer(didl::CDidlDocument& document, const CLibraryObject& entry,
                                              const std::string& path, const std::string& parentText)
{
    const CObjectID id(entry.m_strObjectID, true);
    const bool container = IsContainerEntry(entry) || id.IsVariant() || id.m_bVirtual;
    const bool local = !IsRemoteUrl(path);
    const auto* item = container ? nullptr : dynamic_cast<const CMediaItem*>(&entry);

    std::string mime, upnpClass, url;
    // Virtual and variant ids are written as they stand; an ordinary entry gets the form that
    // includes its parent.
    std::string idText = id.m_bVirtual || id.IsVariant() ? entry.m_strObjectID : id.m_strIDWithParent;
    if (container) {
        upnpClass = id.m_bVirtual ? VirtualContainerClass(id.m_lKind) : "object.container.StorageFolder";
    } else {
        if (!GetUpnpClass(path, mime, upnpClass, entry))
            return false;
        // Unlike WriteItem, this asks the server about each file, also those a disk listing has
        // just found.
        if (!UlvexHttpFileExists(m_hHttpServer, entry.m_strObjectID))
            return false;
        // The console shows only JPEG pictures: others are offered as their JPEG rendering.
        const bool jpegRendering = FileKindOf(entry) == LibraryKind::Image && !platform::win::EqualsNoCase(mime, "image/jpeg");
        if (local) {
            std::string key = entry.m_strObjectID;
            if (jpegRendering) {
                mime = "image/jpeg";
                // The prefixed key makes the server return the URL of the JPEG rendering. The MIME
                // type is changed along with it, so that protocolInfo below describes what the URL
                // delivers.
                key = CObjectID::PrefixOfKind(LibraryKind::JpegVariant) + entry.m_strObjectID;
            }
            if (!FindUrl(key, url))
                return false;
        } else {
            url = path.substr(0, didl::kMaxUrlLength);
            if (jpegRendering) {
                mime = "image/jpeg";
                // For a remote picture the URL stays the original address, and the JPEG variant is
                // expressed in the item's id, built from prefix, number and parent.
                idText = CObjectID::PrefixOfKind(LibraryKind::JpegVariant) + std::to_string(id.m_lID) + ":" + id.m_strParent;
            }
        }
    }

    document.AddElement(container ? "container" : "item", "");
    const int element = document.GetCurrentElement();
    document.SetAttribute(element, "id", idText);
    document.SetAttribute(element, "parentID", parentText);
    document.SetAttribute(element, "restricted", "true");
    document.EnterElement();
    document.AddElement("dc:title", entry.m_strTitle);
    document.AddElement("upnp:class", upnpClass);
    if (item) {
        document.AddElement("upnp:artist", item->m_strArtist);
        document.AddElement("upnp:album", item->m_strAlbum);
        document.AddElement("upnp:genre", item->m_strGenre);
        document.AddElement("res", url);
        const int res = document.GetCurrentElement();
        if (item->m_llDuration > 0)
            document.SetAttribute(res, "duration", didl::FormatDuration(item->m_llDuration));
        if (item->m_lBitRate > 0)
            document.SetAttribute(res, "bitrate", std::to_string(item->m_lBitRate / 8));
        if (item->m_lWidth > 0 && item->m_lHeight > 0)
            document.SetAttribute(res, "resolution", Resolution(item->m_lWidth, item->m_lHeight));
        document.SetAttribute(res, "protocolInfo", didl::XboxProtocolInfo(mime, item->m_strProtocolInfo));
    }
    document.LeaveElement();
    return true;
}

// ---- Kept elements of disk listings ----

namespace {

// The extension of a path's last name with its dot; empty for none.
std::string_view NameExtension(std::string_view path)
{
    // A dot counts only after the last slash: "/m/song.mp3" gives ".mp3", while "/a.b/song" gives
    // nothing. The result is a view into the path and must not outlive it.
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) ? path.substr(dot)
                                                                                              : std::string_view();
}

} // namespace

bool CContentDirectoryService::PageMime(PageElements& page, const CMediaItem& item, std::string& mime)
{
    // The type goes by the name's extension: a page of one folder asks for few of them.
    const std::string& path = item.m_strPath;
    // The comparison is case-sensitive, so ".MP3" and ".mp3" are looked up separately.
    const std::string extension(NameExtension(path));
    if (const auto known = page.mimes.find(extension); known != page.mimes.end()) {
        mime = known->second;
        return true;
    }
    // A failed lookup is not remembered, so the next file with that extension asks again.
    if (!UlvexHttpFindContentType(m_hHttpServer, path, &mime))
        return false;
    page.mimes.emplace(extension, mime);
    return true;
}

// Builds the callback that a disk listing asks, file by file, whether a finished element is
// already kept. It holds the page by reference, so the page must outlive the listing. An empty
// function is returned when the server's base URL cannot be had, since kept elements are valid
// only for one base URL.
CContainerBrowser::KnownFile CContentDirectoryService::KeptElementCheck(PageElements& page)
{
    if (page.baseUrl.empty() && !UlvexHttpFindUrl(m_hHttpServer, std::string(), &page.baseUrl))
        return {};
    return [this, &page](const CMediaItem& item, const library::TagKey& key) {
        std::string mime;
        if (item.m_strPath.empty() || IsRemoteUrl(item.m_strPath) || !PageMime(page, item, mime))
            return false;
        if (auto element = m_keptElements.Find(page.parent, item.m_strPath, key, mime, page.baseUrl)) {
            // Filed under the item's address, so WritePageItem must be given this same object to
            // find it again.
            page.found[&item] = {std::move(element), key};
            return true;
        }
        // Remembers the file's state as the listing saw it; WritePageItem stores the new element
        // under this key.
        page.unkept[item.m_strPath] = key;
        return false;
    };
}

// Writes one entry of a page in one of three ways: by copying a kept element, by building one and
// keeping it, or by building one that may not be kept. The last clears page.whole, so the page as
// a whole is not kept either.
bool CContentDirectoryService::WritePageItem(didl::CDidlDocument& document, CLibraryObject& entry,
                                             PageElements& page)
{
    const std::string& path = entry.m_strPath;
    auto* item = IsContainerEntry(entry) ? nullptr : dynamic_cast<CMediaItem*>(&entry);
    // Pending facts mean the tags were not read. With a kept element they are not needed;
    // otherwise they are resolved now, and an item that cannot be resolved is left out.
    if (item && item->m_bFactsPending) {
        if (const auto found = page.found.find(&entry); found != page.found.end()) {
            if (!document.AddWrittenElement(found->second.element->text, found->second.element->length16))
                return false;
            RecordPageElement(page, *item, found->second.file, found->second.element);
            return true;
        }
        if (!library::ResolveListedItem(*item, false))
            return false;
    }
    // Only what follows from the file, its type and the server's URL is kept: an item with a
    // stored thumbnail depends on the library too, and one not found inside a watch folder by
    // the listing is asked about each time.
    const auto unkept = item ? page.unkept.find(path) : page.unkept.end();
    // The order of the tests matters: for a container item is null, but then unkept equals end()
    // and the test stops before item is used.
    if (unkept == page.unkept.end() || !item->m_bListedInside || item->m_lThumbnailID >= 1 || IsRemoteUrl(path)) {
        page.whole = false;
        return WriteItem(document, entry, path, page.parent);
    }
    // Built in a document of its own, so that the text of exactly this element can be stored and
    // later copied into other answers.
    didl::CDidlDocument one;
    if (!WriteItem(one, entry, path, page.parent))
        return false;
    std::string text = one.GetDocument();
    const size_t length16 = one.TrackedLength16();
    // Must come before the Store call below, which moves the text away.
    document.AddWrittenElement(text, length16);
    std::string mime;
    // The element is already in the answer, so a missing type gives up only the keeping, not the
    // item.
    if (!PageMime(page, *item, mime)) {
        page.whole = false;
        return true;
    }
    RecordPageElement(page, *item, unkept->second,
                      m_keptElements.Store(page.parent, path, {unkept->second, std::move(mime), page.baseUrl},
                                           std::move(text), length16));
    return true;
}

// Adds an element to the record from which the whole page may be kept. Paths, files and elements
// grow together, so one index names the same file in all three; WriteKeptPage relies on that.
void CContentDirectoryService::RecordPageElement(PageElements& page, const CMediaItem& item,
                                                 const library::TagKey& file,
                                                 std::shared_ptr<const didl::WrittenElement> element)
{
    if (!page.whole)
        return;
    const std::string& path = item.m_strPath;
    const std::string_view extension = NameExtension(path);
    const auto mime = page.mimes.find(std::string(extension));
    // PageMime must have run for this extension before, as it fills the map read here. Without a
    // type the page could not be checked later, so it is given up.
    if (mime == page.mimes.end()) {
        page.whole = false;
        return;
    }
    auto& mimes = page.written.mimes;
    // One path stands for each extension: a page of 200 .mp3 and 3 .flac files records two types,
    // and only those two are asked about when the page is served again.
    if (std::none_of(mimes.begin(), mimes.end(), [&](const auto& kept) { return NameExtension(kept.first) == extension; }))
        mimes.emplace_back(path, mime->second);
    page.written.paths.push_back(path);
    page.written.files.push_back(file);
    page.written.elements.push_back(std::move(element));
}

void CContentDirectoryService::KeepWrittenPage(PageElements& page, const CContainerBrowser::ListingCount& listed,
                                               ULONG start, ULONG count, ULONG written)
{
    // Only a page that is the listing's whole slice: a file that went missing or could not be
    // written leaves a shorter page than its listing promises, which is not kept.
    if (!page.whole || listed.generation == 0 || page.written.elements.size() != written)
        return;
    // The values are unsigned, so the comparison keeps a start past the end from wrapping round:
    // 25 titled entries and start 30 give 0.
    const ULONG available = listed.titled > start ? listed.titled - start : 0;
    // A count of 0 asks for everything from start on. With 25 titled entries, start 20 and count
    // 10, five are available, and only a page of exactly five is kept.
    if (written != (count == 0 ? available : std::min(count, available)))
        return;
    page.written.baseUrl = page.baseUrl;
    // The record is moved into the cache, so this has to be the last use of page.written.
    m_keptPages.Store(listed.generation, start, count, std::move(page.written));
}

// Answers a browse from a kept page if nothing it rests on has changed: base URL, listing, types
// and files. The document is not touched until every check has passed, so after false the caller
// can still build the page in the usual way.
bool CContentDirectoryService::WriteKeptPage(didl::CDidlDocument& document, CObjectID& id,
                                             const CWatchFolderContainer& watchFolder, PageElements& page,
                                             ULONG start, ULONG count, ULONG& written, ULONG& listable)
{
    if (page.baseUrl.empty() && !UlvexHttpFindUrl(m_hHttpServer, std::string(), &page.baseUrl))
        return false;
    CContainerBrowser::ListingCount listed;
    if (!m_pBrowser->KeptDiskFolder(id.m_strPath, watchFolder.m_lTraverse, watchFolder.m_strFilter, id.m_lID,
                                    id.Format(), listed))
        return false;
    // The shared pointer holds the page for the rest of the method, even if the cache drops it
    // meanwhile; the path views below point into it.
    const std::shared_ptr<const didl::DidlPageCache::Page> kept = m_keptPages.Find(listed.generation, start, count);
    if (!kept || kept->baseUrl != page.baseUrl)
        return false;
    std::string mime;
    // Asks again for one path per extension, so a changed type mapping discards the page.
    for (const auto& [path, keptMime] : kept->mimes)
        if (!UlvexHttpFindContentType(m_hHttpServer, path, &mime) || mime != keptMime)
            return false;
    // Each file as it was when its element was written; the stat memo answers a page asked
    // for again from memory while its folder reports no change.
    std::vector<std::string_view> paths(kept->paths.begin(), kept->paths.end());
    std::vector<library::FileStatMemo::Result> stated;
    library::StatPaths(paths, stated);
    // One file that is missing, no longer regular or different from its recorded key rejects the
    // whole page, because the kept elements are served together or not at all.
    for (size_t i = 0; i < stated.size(); ++i)
        if (!stated[i].found || !S_ISREG(stated[i].info.st_mode) ||
            !(library::TagKey::Of(stated[i].info) == kept->files[i]))
            return false;
    for (const auto& element : kept->elements)
        document.AddWrittenElement(element->text, element->length16);
    written = static_cast<ULONG>(kept->elements.size());
    // The total is that of the listing, not of this page: a page of 10 from 25 titled entries
    // reports 10 written and 25 listable.
    listable = listed.titled;
    // Relaxed order is enough, as the counter is not used here to order other data between
    // threads.
    m_keptPagesServed.fetch_add(1, std::memory_order_relaxed);
    SERVICE_LOG("Browse: %d entries from the page kept for listing %llu", static_cast<int>(written),
                static_cast<unsigned long long>(listed.generation));
    return true;
}
