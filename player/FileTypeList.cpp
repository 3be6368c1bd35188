/*
 * Holds the table of known file types and answers questions about it: which type a path, extension
 * or content type belongs to, and which pattern and filter texts the file dialogs need. It also
 * drives a two-level check tree of file associations, with groups on top and one child row per
 * description. Fill must run first, because everything else walks m_types. FillAssociationTree
 * then stores each row's extensions in the row itself, and the load and apply steps read them from
 * there until FreeTreeData clears them.
 */
#include "player/FileTypeList.h"

#include "platform/ui/Resources.h"
#include "platform/win/CodePage.h"
#include "player/GCFileTypeAccess.h"
#include "player/MimeTypeMap.h"
#include "player/PlayerUtils.h"
#include "player/PrefsImages.h"

#include <QTreeWidget>

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace {

// In the table below, group is 1 for images, 4 for audio, 5 for video and 8 for playlists, and it
// selects the rows for filters and tree branches. viewKind is 1 for images, 3 for audio, and 2 for
// video and playlists alike.
struct FileTypeRow {
    const char* description;
    const char* extension;
    int group;
    int viewKind;
};

// The known types, in the order lookups walk them.
const FileTypeRow kFileTypes[] = {
    {"Windows Bitmap", "bmp", 1, 1},
    {"Windows Bitmap", "dib", 1, 1},
    {"Windows Bitmap", "rle", 1, 1},
    {"Compuserve GIF", "gif", 1, 1},
    {"TIFF", "tif", 1, 1},
    {"TIFF", "tiff", 1, 1},
    {"Kodak PhotoCD", "pcd", 1, 1},
    {"Kodak FlashPix", "fpx", 1, 1},
    {"Macintosh Pict", "pct", 1, 1},
    {"Macintosh Pict", "pic", 1, 1},
    {"ZSoft PCX", "pcx", 1, 1},
    {"ZSoft PCX", "dcx", 1, 1},
    {"Adobe Photoshop", "psd", 1, 1},
    {"Adobe Photoshop", "pdd", 1, 1},
    {"Portable Network Graphics", "png", 1, 1},
    {"Truevision Targa", "tga", 1, 1},
    {"Windows Metafile", "wmf", 1, 1},
    {"Windows Metafile", "emf", 1, 1},
    {"WordPerfect", "wpg", 1, 1},
    {"GEM", "img", 1, 1},
    {"JPEG", "jpg", 1, 1},
    {"JPEG", "jpeg", 1, 1},
    {"JPEG", "jpe", 1, 1},
    {"JPEG", "j6i", 1, 1},
    {"JPEG", "thm", 1, 1},
    {"IBM AFP", "afp", 1, 1},
    {"Dr. Halo", "cut", 1, 1},
    {"AutoDesk Flic", "flc", 1, 1},
    {"AutoDesk Flic", "fli", 1, 1},
    {"Windows Icon", "ico", 1, 1},
    {"Windows Cursor", "cur", 1, 1},
    {"Windows Cursor", "ani", 1, 1},
    {"Interchange File Format", "iff", 1, 1},
    {"LEAD", "cmp", 1, 1},
    {"LEAD", "cmw", 1, 1},
    {"JPEG 2000", "j2k", 1, 1},
    {"JPEG 2000", "jp2", 1, 1},
    {"Windows Clipboard", "clp", 1, 1},
    {"Portable Bitmap Utilities", "pbm", 1, 1},
    {"Portable Bitmap Utilities", "pgm", 1, 1},
    {"Portable Bitmap Utilities", "ppm", 1, 1},
    {"IBM PTOCA", "ptk", 1, 1},
    {"Scitex Continuous Tone", "sct", 1, 1},
    {"Scitex Continuous Tone", "ct", 1, 1},
    {"Silicon Graphics Image", "sgi", 1, 1},
    {"SUN Raster", "ras", 1, 1},
    {"Wireless Bitmap", "wbmp", 1, 1},
    {"Wireless Bitmap", "wbm", 1, 1},
    {"X Windows Dump", "xwd", 1, 1},
    {"X Windows PixMap", "xpm", 1, 1},
    {"IBM IOCA/MODCA", "ica", 1, 1},
    {"Intergraph", "itg", 1, 1},
    {"Intergraph", "cit", 1, 1},
    {"MS Paint", "msp", 1, 1},
    {"MacPaint", "mac", 1, 1},
    {"PixEdit SMP", "smp", 1, 1},
    {"Fax", "fax", 1, 1},
    {"X Windows BitMap", "xbm", 1, 1},
    {"MP3 Audio", "mp3", 4, 3},
    {"Ogg Vorbis Audio", "ogg", 4, 3},
    {"Windows Media Audio", "wma", 4, 3},
    {"MPEG-4 Audio", "m4a", 4, 3},
    {"Windows Wave Audio", "wav", 4, 3},
    {"Windows AVI", "avi", 5, 2},
    {"MKV Video", "mkv", 5, 2},
    {"OGM Video", "ogm", 5, 2},
    {"QuickTime Video", "qt", 5, 2},
    {"QuickTime Video", "mov", 5, 2},
    {"RealVideo", "rm", 5, 2},
    {"RealVideo", "rmvb", 5, 2},
    {"MPEG Video", "mpeg", 5, 2},
    {"MPEG Video", "mpg", 5, 2},
    {"MPEG Video", "mpv", 5, 2},
    {"MPEG Video", "m2v", 5, 2},
    {"MPEG Video", "m2p", 5, 2},
    {"MPEG Video", "vob", 5, 2},
    {"MPEG Video", "m4v", 5, 2},
    {"MPEG Video", "mp4", 5, 2},
    {"Windows Media Video", "wmv", 5, 2},
    {"3GP Video", "3gp", 5, 2},
    {"3G2 Video", "3g2", 5, 2},
    {"AMC Video", "amc", 5, 2},
    {"ASF Video", "asf", 5, 2},
    {"PlayList", "m3u", 8, 2},
    {"PlayList", "pls", 8, 2},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(std::size(kFileTypes) == 85);

} // namespace

// Rebuilds the list from the table. The old CFileType objects are destroyed, so pointers from
// earlier Find calls must not be used after this, and tree indexes have to be set again by
// FillAssociationTree.
void CFileTypeList::Fill()
{
    m_types.clear();
    for (const FileTypeRow& row : kFileTypes)
        m_types.push_back(std::make_unique<CFileType>(row.description, row.extension, row.group, row.viewKind));
}

// The first match in table order wins. The extension comes without its dot, and the returned
// object stays owned by the list; null means an unknown type.
const CFileType* CFileTypeList::FindByExtension(const std::string& extension) const
{
    for (const auto& type : m_types)
        if (platform::win::EqualsNoCase(type->GetExtension(), extension))
            return type.get();
    return nullptr;
}

const CFileType* CFileTypeList::FindByPath(const std::string& path) const
{
    // Six characters are compared, so the test needs the colon and one slash right after "http",
    // in either case; other paths are judged by their extension.
    if (path.size() >= 6 && strncasecmp(path.c_str(), "http:/", 6) == 0) {
        // The server's content type decides; an empty one (no answer) matches no type.
        const HttpResourceInfo info(path);
        return FindByContentType(info.GetContentType());
    }
    // The last dot counts: "a.b.mp3" gives "mp3". A dot in a folder name, as in "a.b/c", gives
    // "b/c", which matches no row of the table.
    size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return nullptr;
    return FindByExtension(path.substr(dot + 1));
}

// Goes from content type to extension to table row. Null comes back when any of the three steps
// finds nothing.
const CFileType* CFileTypeList::FindByContentType(const std::string& contentType) const
{
    const std::string type = BareContentType(contentType);
    if (type.empty())
        return nullptr;
    std::string extension = LookupMimeExtension(type);
    // The table holds extensions without dots, so ".mp3" has to become "mp3" before the lookup.
    extension.erase(std::remove(extension.begin(), extension.end(), '.'), extension.end());
    return extension.empty() ? nullptr : FindByExtension(extension);
}

std::string CFileTypeList::GetPatternList() const
{
    std::string list;
    for (const auto& type : m_types)
        list += "*." + type->GetExtension() + ";";
    // The whole text is put in capitals, giving "*.BMP;*.DIB;" and so on, with a semicolon after
    // the last pattern too. Taking unsigned char keeps toupper defined for bytes above 127.
    std::transform(list.begin(), list.end(), list.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return list;
}

// Builds "Name (shown)|patterns|" for images, audio and video, after the text of string 272.
// Playlists, group 8, get no entry of their own here. For audio the shown part is "*.mp3; *.ogg;
// *.wma; *.m4a; *.wav" and the patterns are the same without the spaces.
std::string CFileTypeList::GetFilterString() const
{
    std::string filter = platform::ui::Resources::LoadString(272);
    const std::pair<int, uint32_t> groups[] = {{1, 227}, {4, 257}, {5, 258}};
    for (const auto& [group, stringId] : groups) {
        std::string shown, patterns;
        for (const auto& type : m_types) {
            if (type->GetGroup() != group)
                continue;
            shown += (shown.empty() ? "*." : "; *.") + type->GetExtension();
            patterns += (patterns.empty() ? "*." : ";*.") + type->GetExtension();
        }
        filter += platform::ui::Resources::LoadString(stringId) + " (" + shown + ")|" + patterns + "|";
    }
    // The extra bar makes the text end in "||", the usual end mark of such filters;
    // CFECFileDialog::QtFilter drops the empty part it produces.
    return filter + "|";
}

namespace {

// The groups of the association tree, in their order, with the strings that name them.
const std::pair<int, uint32_t> kTreeGroups[] = {{4, 257}, {1, 227}, {5, 258}, {8, 283}};

// The extension list sits on child rows only; for a group row this returns an empty list.
QStringList Extensions(const QTreeWidgetItem* item) { return item->data(0, Qt::UserRole).toStringList(); }

bool Checked(const QTreeWidgetItem* item) { return item->checkState(0) == Qt::Checked; }

void SetCheck(QTreeWidgetItem* item, bool on) { item->setCheckState(0, on ? Qt::Checked : Qt::Unchecked); }

// The item has no parent yet, so the caller must add it to a tree or to another item, which then
// owns it. The normal and selected image numbers are kept together under kPrefsImageRole, while
// the icon starts as the normal one.
QTreeWidgetItem* NewItem(const std::string& text, int image, int selectedImage)
{
    auto* item = new QTreeWidgetItem(QStringList{QString::fromStdString(text)});
    item->setIcon(0, PrefsImage(image));
    item->setData(0, kPrefsImageRole, QList<QVariant>{image, selectedImage});
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    SetCheck(item, false);
    return item;
}

} // namespace

// Neighbouring types of a group with the same description share one child row: bmp, dib and rle
// become "Windows Bitmap (*.bmp; *.dib; *.rle)". Table rows with one description must therefore
// stay together, or a second child appears. The tree is not cleared first, so it should be empty
// on entry.
void CFileTypeList::FillAssociationTree(QTreeWidget* tree)
{
    // Counts child rows from 1 across all groups, without the group rows. Audio comes first and
    // takes 1 to 5, so the Windows Bitmap row is 6, and its three types all get tree index 6.
    int childNumber = 0;
    for (const auto& [group, stringId] : kTreeGroups) {
        QTreeWidgetItem* top = nullptr;
        QTreeWidgetItem* child = nullptr;
        std::string runDescription;
        std::vector<std::string> runExtensions;
        // Writes the finished text and extension list into the current child. It has to run before
        // the run variables are reset for the next child; on the first type of a group there is no
        // child yet and it does nothing.
        auto closeRun = [&] {
            if (!child)
                return;
            std::string text = runDescription + " (";
            QStringList data;
            for (size_t i = 0; i < runExtensions.size(); ++i) {
                text += (i ? "; *." : "*.") + runExtensions[i];
                data << QString::fromStdString(runExtensions[i]);
            }
            child->setText(0, QString::fromStdString(text + ")"));
            child->setData(0, Qt::UserRole, data);
        };
        for (const auto& type : m_types) {
            if (type->GetGroup() != group)
                continue;
            // The group row is made at its first type, so a group without types leaves no empty
            // branch.
            if (!top) {
                top = NewItem(platform::ui::Resources::LoadString(stringId), 0, 1);
                tree->addTopLevelItem(top);
            }
            if (!child || type->GetDescription() != runDescription) {
                closeRun();
                child = NewItem(type->GetDescription(), 29, 29);
                top->addChild(child);
                runDescription = type->GetDescription();
                runExtensions.clear();
                ++childNumber;
            }
            runExtensions.push_back(type->GetExtension());
            type->SetTreeIndex(childNumber);
        }
        // No later type closes the last run of a group, so it is closed here.
        closeRun();
    }
}

// A child is checked as soon as one of its extensions belongs to the player, but a group only when
// every extension below it does. With bmp associated and dib not, the Windows Bitmap row is
// checked and its group is not. Checks are only set, never cleared, so this expects the unchecked
// rows that FillAssociationTree makes.
void CFileTypeList::LoadAssociationChecks(QTreeWidget* tree)
{
    for (int g = 0; g < tree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = tree->topLevelItem(g);
        bool complete = true;
        for (int c = 0; c < group->childCount(); ++c) {
            QTreeWidgetItem* child = group->child(c);
            for (const QString& ext : Extensions(child)) {
                if (IsAssociatedWithPlayer(ext.toStdString()))
                    SetCheck(child, true);
                else
                    complete = false;
            }
        }
        if (complete)
            SetCheck(group, true);
    }
}

// Only child rows decide; the check of a group row is not read. Each checked row registers all its
// extensions, including those that were not associated before.
void CFileTypeList::ApplyAssociations(QTreeWidget* tree)
{
    // Lives until the function returns, so it spans both passes.
    AssociationBatch batch;
    std::vector<std::string> keptTypes;
    for (int g = 0; g < tree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = tree->topLevelItem(g);
        for (int c = 0; c < group->childCount(); ++c) {
            if (!Checked(group->child(c)))
                continue;
            for (const QString& ext : Extensions(group->child(c))) {
                RegisterFileAssociation(ext.toStdString());
                keptTypes.push_back(AssociationTypeOf(ext.toStdString()));
            }
        }
    }
    // A second pass is needed because an unchecked row may stand before a checked one that has the
    // same association type. Only when keptTypes is complete is it known which types are still in
    // use, and extensions of those are not unregistered.
    for (int g = 0; g < tree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = tree->topLevelItem(g);
        for (int c = 0; c < group->childCount(); ++c) {
            if (Checked(group->child(c)))
                continue;
            for (const QString& ext : Extensions(group->child(c))) {
                std::string type = AssociationTypeOf(ext.toStdString());
                if (std::find(keptTypes.begin(), keptTypes.end(), type) == keptTypes.end())
                    UnregisterFileAssociation(ext.toStdString());
            }
        }
    }
}

// Expects to be called while the item still has its old check state, and so works with the
// opposite of it. The clicked item's own check is not set here, only that of its children or its
// group.
void CFileTypeList::OnItemCheckChanged(QTreeWidget*, QTreeWidgetItem* item)
{
    if (!item)
        return;
    QTreeWidgetItem* group = item->parent();
    if (!group) {
        bool next = !Checked(item);
        for (int c = 0; c < item->childCount(); ++c)
            SetCheck(item->child(c), next);
        return;
    }
    bool all = true;
    for (int c = 0; c < group->childCount(); ++c) {
        QTreeWidgetItem* child = group->child(c);
        // The clicked child counts with its coming state. With two of three children checked, a
        // click on the third checks the group, and a click on a checked one clears it.
        bool willBe = child == item ? !Checked(child) : Checked(child);
        all = all && willBe;
    }
    SetCheck(group, all);
}

// Sorts the children inside each group by their text; the groups keep their order. Tree indexes
// given by FillAssociationTree are not renumbered, so they no longer tell a row's place.
void CFileTypeList::SortTree(QTreeWidget* tree)
{
    for (int g = 0; g < tree->topLevelItemCount(); ++g)
        tree->topLevelItem(g)->sortChildren(0, Qt::AscendingOrder);
}

// Sets groups and children alike, so the two levels agree without OnItemCheckChanged.
void CFileTypeList::SetAllChecks(QTreeWidget* tree, bool state)
{
    for (int g = 0; g < tree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = tree->topLevelItem(g);
        SetCheck(group, state);
        for (int c = 0; c < group->childCount(); ++c)
            SetCheck(group->child(c), state);
    }
}

// Drops the extension lists but keeps the rows. It must come after ApplyAssociations, which would
// find nothing to register or unregister once the lists are gone.
void CFileTypeList::FreeTreeData(QTreeWidget* tree)
{
    for (int g = 0; g < tree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = tree->topLevelItem(g);
        for (int c = 0; c < group->childCount(); ++c)
            group->child(c)->setData(0, Qt::UserRole, QVariant());
    }
}
