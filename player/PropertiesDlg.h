#pragma once
// CPropertiesDlg: what the engine and the tag readers know about one audio or video file, as
// read-only rows (Property, Value) grouped under General, one Stream group per stream and Meta
// Data. Run modally by the playlist window; the probe lives as long as the dialog.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>

class QTreeWidget;
class QPushButton;
namespace bnx {
class CSrcFile;
}
class CMetaData;

class CPropertiesDlg : public QDialog {
public:
    CPropertiesDlg(QWidget* parent, std::string path);
    ~CPropertiesDlg() override;

    // Probes the path and reads its tags on a worker (the window keeps painting; user input
    // waits), then fills the grid: an empty grid when the file cannot be probed or the reading
    // does not end within kProbeLimit.
    bool OnInitDialog();
    static constexpr std::chrono::seconds kProbeLimit{60};
    // Fills the grid with what the file system tells of the file (name, folder, type, size,
    // modification time): the properties of a picture or another kind where no file manager
    // shows its own. Opens nothing.
    void FillFileFacts();
    // Fills the grid from a probed file and, when one was read, its tag record.
    void FillProperties(const bnx::CSrcFile& file, const CMetaData* tags);

    // Groups in order, each with its (property, value) rows (tests read them).
    using Rows = std::vector<std::pair<std::string, std::string>>;
    std::vector<std::pair<std::string, Rows>> Groups() const;

    // Runs the dialog modally, or hands it to the test hook when one is set.
    static void RunModal(CPropertiesDlg& dialog);
    static void SetShowHookForTest(std::function<void(CPropertiesDlg&)> hook);

    // "%02d:%02d:%02d.%02d" of a duration in 100-ns units; hours are not wrapped.
    static std::string FormatDuration(int64_t duration);
    // "4:3" and "16:9" for exactly those values, "1:1" for any other.
    static std::string AspectText(double aspect);
    // A track or disc number with its count ("3 / 12"); empty when the number is "0" or empty.
    static std::string NumberWithCount(const std::string& number, const std::string& count);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::string m_path;
    std::unique_ptr<bnx::CSrcFile> m_pSrcFile;
    QTreeWidget* m_list = nullptr;
    QPushButton* m_close = nullptr;
};
