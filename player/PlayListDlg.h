#pragma once
// The playlist window as the application and the main window reach it. This is the window's
// shell: a top-level window with a plain list of the entries added to it; the list's full
// behaviour (files, folders, resolving, playlist files) fills it in later.
#include <string>
#include <vector>

#include <QWidget>

class QListWidget;

struct PlayListEntry {
    std::string path;
    std::string title;
    bool network = false;
};

class CPlayListDlg : public QWidget {
public:
    CPlayListDlg();

    void SetMode(int mode) { m_mode = mode; }
    int GetMode() const { return m_mode; }
    // Adds a path; with `play` it becomes the current entry and is played.
    void AddPath(const std::string& path, bool play);
    // Adds an http URL (any case of the scheme); with `first` it is played. False for other URLs.
    bool AddNetworkItem(const std::string& url, const std::string& title, bool first);
    void EnableListRedraw(bool on);
    bool IsListRedrawOn() const { return m_redraw; }
    void ClearAll();
    void PlayNext() { m_calls.push_back("next"); }
    void PlayPrevious() { m_calls.push_back("previous"); }
    void OnAddFiles();
    void SaveLastPlayList() {}

    const std::vector<PlayListEntry>& Entries() const { return m_entries; }
    int CurrentIndex() const { return m_current; }
    const std::vector<std::string>& Calls() const { return m_calls; }

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void Add(PlayListEntry entry, bool play);

    QListWidget* m_list;
    std::vector<PlayListEntry> m_entries;
    int m_current = -1;
    int m_mode = 0;
    bool m_redraw = true;
    std::vector<std::string> m_calls;
};
