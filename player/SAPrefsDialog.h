#pragma once
// A small preferences-dialog framework: a tree of pages on the left, the chosen page on the
// right under a caption bar, OK, Cancel and Help below.
//
// Contract
// - Pages are added (AddPage) before the dialog is initialised; each is a CSAPrefsSubDlg whose
//   controls are made only when it is first shown (Create), as a child of the dialog's page area.
//   A shown page keeps its controls (hidden) when another is shown, so OK sees every page that
//   was shown; pages never shown have no controls ("exist as no window").
// - The dialog does not own the pages; the derived dialog does and deletes them before the
//   dialog itself goes.
// - Switching pages from the tree first asks the current page to exchange and validate its data
//   (when validate-on-switch is set); a refusal keeps the page and gives the focus back. The
//   page change itself and the focus return run as queued calls on the dialog (PostShowPage,
//   PostFocus), after the tree's own handling of the click.
// - Controls are found by their numbers (GetDlgItem); everything runs on the user-interface
//   thread.
#include <map>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QWidget>

class QLabel;
class QFrame;
class QStackedLayout;
class QTreeWidget;
class QTreeWidgetItem;
class QPushButton;

class CSAPrefsSubDlg : public QWidget {
public:
    explicit CSAPrefsSubDlg(int resourceId);
    ~CSAPrefsSubDlg() override;

    int GetID() const { return m_resourceId; }
    // Makes the page's controls under `parent` and runs OnInitDialog; false when it failed.
    bool Create(QWidget* parent);
    bool IsCreated() const { return m_created; }

    // Exchanges the controls with the members (true: controls to members); false when a value
    // cannot be taken.
    virtual bool UpdateData(bool saveAndValidate);
    // Takes the data into the members and answers whether the page may be left.
    virtual bool Validate();
    // Opens the page's help topic.
    virtual void ShowHelp();
    // The framework's help request (the Help button): the page's topic too.
    virtual void OnNotifyHelp() { ShowHelp(); }
    bool IsButtonChecked(int id) const;
    bool SetButtonCheck(int id, bool state);
    // End the page with IDOK or IDCANCEL.
    virtual void OnOK();
    virtual void OnCancel();
    int EndResult() const { return m_endResult; }

    QWidget* GetDlgItem(int id) const;

protected:
    // Builds the page's controls (called once, by Create).
    virtual void BuildControls() = 0;
    virtual bool OnInitDialog() { return UpdateData(false); }
    // Registers a control under its number; returns it for convenience.
    template <class T>
    T* AddControl(int id, T* control)
    {
        m_controls[id] = control;
        control->setObjectName(QStringLiteral("ctl%1").arg(id));
        return control;
    }
    void keyPressEvent(QKeyEvent* event) override;

private:
    int m_resourceId;
    bool m_created = false;
    int m_endResult = 0;
    std::map<int, QWidget*> m_controls;
};

class CSAPrefsDialog : public QDialog {
public:
    explicit CSAPrefsDialog(QWidget* parent = nullptr);
    ~CSAPrefsDialog() override;

    // Appends a page record; refused (false) once the dialog is initialised.
    bool AddPage(CSAPrefsSubDlg* page, const std::string& caption, int image, CSAPrefsSubDlg* parentPage = nullptr);
    // Hides the current page and shows the one at `index` (creating it on first use); false for
    // an index outside the records.
    bool ShowPage(int index);
    void SetStartPage(int index) { m_startPage = index; }
    void SetValidateBeforeChangingPages(bool on) { m_validateOnSwitch = on; }
    int GetCurrentPage() const { return m_currentPage; }
    int GetPageCount() const { return int(m_pages.size()); }
    CSAPrefsSubDlg* GetPage(int index) const;
    std::string GetCaption() const;

    // Makes the dialog's controls and the tree, and shows the start page.
    bool OnInitDialog();
    bool IsInitialised() const { return m_initialised; }

    // The queued requests: show a page and make it current when that works; give a widget the
    // focus when it still exists.
    void PostShowPage(int index);
    void PostFocus(QWidget* widget);

    QTreeWidget* PageTree() const { return m_tree; }
    QPushButton* OkButton() const { return m_ok; }
    QPushButton* CancelButton() const { return m_cancel; }
    QPushButton* HelpButton() const { return m_help; }

    virtual void OnOK();
    virtual void OnCancel();
    void OnHelp();

    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct PageRecord {
        CSAPrefsSubDlg* page = nullptr;
        int resourceId = 0;
        CSAPrefsSubDlg* parentPage = nullptr;
        std::string caption;
        int image = 0;
    };
    void OnSelectionChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    int IndexOf(const CSAPrefsSubDlg* page) const;

    std::vector<PageRecord> m_pages;
    std::map<const CSAPrefsSubDlg*, QTreeWidgetItem*> m_nodes;
    int m_currentPage = -1;
    int m_startPage = -1;
    bool m_validateOnSwitch = false;
    bool m_initialised = false;
    bool m_revertingSelection = false;

    QLabel* m_categoryBar = nullptr;   // 1064
    QLabel* m_captionBar = nullptr;    // 1340
    QTreeWidget* m_tree = nullptr;     // 1345
    QFrame* m_frame = nullptr;         // 1343, the page area
    QStackedLayout* m_stack = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_help = nullptr;     // 1344
};
