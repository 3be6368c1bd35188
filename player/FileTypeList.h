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
    // The type of a path: the text after its last "." (none without a "."). An http URL would
    // need the server's content type, which is not asked for yet: it has no type.
    const CFileType* FindByPath(const std::string& path) const;
    // "*.ext;" for every type in list order, in upper case.
    std::string GetPatternList() const;
    // The add-files dialog's filter in the "Name|patterns|" form, ending in "||".
    std::string GetFilterString() const;

private:
    std::vector<std::unique_ptr<CFileType>> m_types;
};
