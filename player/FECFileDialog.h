#pragma once
// The file-open dialog of the player. Qt hands back every selected path whatever their number,
// so a selection of thousands of files comes back whole, in order.
#include <string>
#include <vector>

class QWidget;

class CFECFileDialog {
public:
    // `filter` uses the "Name|*.a;*.b|" form of the string table.
    CFECFileDialog(bool open, const std::string& defaultExt, const std::string& fileName, unsigned flags,
                   const std::string& filter, QWidget* parent);
    // 1 (OK) when files were chosen, 2 (Cancel) otherwise.
    int DoModal();
    const std::vector<std::string>& GetPathNames() const { return m_paths; }
    // The positions of the framework's walk: 0 is none.
    size_t GetStartPosition() const { return m_paths.empty() ? 0 : 1; }
    std::string GetNextPathName(size_t& position) const;

    // The Qt filter list for a "Name|patterns|" filter text.
    static std::string QtFilter(const std::string& filter);
    // Tests answer the dialog with a selection instead of showing it.
    static void SetAnswerForTest(const std::vector<std::string>* answer);

private:
    bool m_open;
    std::string m_defaultExt, m_fileName, m_filter;
    QWidget* m_parent;
    std::vector<std::string> m_paths;
};
