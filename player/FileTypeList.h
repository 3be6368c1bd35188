#pragma once
// The player's fixed table of known file types: an extension with its description, its group
// (1 image, 4 audio, 5 video, 8 playlist) and the kind of view that shows it (1 image, 2 video,
// 3 audio). The playlist, the resolving thread and the video window decide by it what a path is.
//
// The list is filled once on the user-interface thread (COvPlayerApp::GetFileTypeList) and never
// changes afterwards, so any thread may read a filled list: FindByExtension, FindByPath,
// GetPatternList and GetFilterString only read.
#include <memory>
#include <string>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;

class CFileType {
public:
    CFileType(std::string description, std::string extension, int group, int viewKind)
        : m_description(std::move(description)), m_extension(std::move(extension)), m_group(group),
          m_viewKind(viewKind)
    {
    }
    virtual ~CFileType() = default;

    const std::string& GetDescription() const { return m_description; }
    const std::string& GetExtension() const { return m_extension; }   // without the dot
    int GetGroup() const { return m_group; }
    int GetViewKind() const { return m_viewKind; }
    int GetTreeIndex() const { return m_treeIndex; }
    void SetTreeIndex(int index) { m_treeIndex = index; }

private:
    std::string m_description;
    std::string m_extension;
    int m_group;
    int m_viewKind;
    int m_treeIndex = 0;
};

class CFileTypeList {
public:
    CFileTypeList() = default;
    virtual ~CFileTypeList() = default;
    CFileTypeList(const CFileTypeList&) = delete;
    CFileTypeList& operator=(const CFileTypeList&) = delete;

    // One type per row of the table, in table order (the list owns them).
    void Fill();
    size_t GetCount() const { return m_types.size(); }
    const CFileType* GetAt(size_t index) const { return index < m_types.size() ? m_types[index].get() : nullptr; }

    // The first type whose extension equals `extension` without regard to case; null when none.
    const CFileType* FindByExtension(const std::string& extension) const;
    // The type of a path: the text after its last "." (none without a "."). For an http URL the
    // server is asked for its content type (FindByContentType): that blocks the calling thread
    // on the network, so http URLs are looked up on a worker, never the user-interface thread.
    const CFileType* FindByPath(const std::string& path) const;
    // The type of a Content-Type: its parameters and blanks removed, the MIME table's extension
    // (the type compared exactly), without its dots; null when any step finds nothing.
    const CFileType* FindByContentType(const std::string& contentType) const;
    // "*.ext;" for every type in list order, in upper case.
    std::string GetPatternList() const;
    // The add-files dialog's filter in the "Name|patterns|" form, ending in "||".
    std::string GetFilterString() const;

    // The association tree of the options dialog (user-interface thread). Top-level items are
    // the groups (audio, image, video, playlist; images 0 and 1), each with one child per run of
    // types of equal description (image 29) whose item data (Qt::UserRole) is the run's
    // extensions as a string list; each type's tree index becomes its child's number, counting
    // from 1 over the whole tree.
    void FillAssociationTree(QTreeWidget* tree);
    // A child is checked when one of its extensions is associated with the player; a group when
    // all of its extensions are (or it has no child).
    void LoadAssociationChecks(QTreeWidget* tree);
    // Registers the extensions of every checked child and unregisters the others. Extensions
    // share their MIME type, so an extension whose type a checked child registers is never
    // unregistered by an unchecked one.
    void ApplyAssociations(QTreeWidget* tree);
    // `item`'s check mark is about to change: a group passes the opposite of its present state
    // to all its children; a child's group is checked exactly when every child will be.
    void OnItemCheckChanged(QTreeWidget* tree, QTreeWidgetItem* item);
    void SortTree(QTreeWidget* tree);
    void SetAllChecks(QTreeWidget* tree, bool state);
    // Drops the extension lists of the tree's items.
    void FreeTreeData(QTreeWidget* tree);

private:
    std::vector<std::unique_ptr<CFileType>> m_types;
};
