#pragma once
// The about box: product name, version and copyright from the program's version table, and a
// link to the maker's web shortcut. At most one is open; a second request raises it.
#include <string>

#include <QDialog>

class QLabel;
class FileHyperlink;

class CAboutDlg : public QDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;
    // Runs the box modally (the video and playlist windows disabled meanwhile); when one is
    // open already it is brought to the front and 1 returned at once.
    int DoModal();
    bool OnInitDialog();

    static CAboutDlg* OpenBox();
    std::string NameText() const;
    std::string VersionText() const;
    std::string CopyrightText() const;
    FileHyperlink* Link() const { return m_link; }

private:
    QLabel* m_name;
    QLabel* m_version;
    QLabel* m_copyright;
    FileHyperlink* m_link;
};

// "Version %s" of a version value with blanks removed and commas made dots.
std::string FormatAboutVersion(const std::string& productVersion);
