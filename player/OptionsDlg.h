#pragma once
// The player's options: one modal dialog of four pages (General, File Associations, On-Screen
// Display, Playing DVDs) over the settings object. Pages write their controls into the settings
// on OK, and only pages that were shown; the DVD decoder choices go to the registry section
// "DVD" at once, and the File Associations page applies the associations on OK. Everything runs
// on the user-interface thread.
#include "player/SAPrefsDialog.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CGeneralSettings;
class COptionsDlg;
class QLineEdit;
class QBoxLayout;
class QComboBox;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// A number edit whose value is put back into [low, high] while the user types (an empty edit
// counts as 0).
void LimitWhileTyping(QLineEdit* edit, int low, int high);

// A page of the options dialog: it reads the dialog's settings, its Help opens the page's topic
// of the options help, and its Default Settings button puts its controls back to their defaults.
class COptionsPage : public CSAPrefsSubDlg {
public:
    COptionsPage(int resourceId, int helpTopic, COptionsDlg* dlg)
        : CSAPrefsSubDlg(resourceId), m_pDlg(dlg), m_helpTopic(helpTopic)
    {
    }
    void ShowHelp() override;
    virtual void OnDefaultSettings() = 0;

protected:
    // Adds the Default Settings button (1066), wired to OnDefaultSettings, at the bottom right
    // of a page laid out from top to bottom.
    QPushButton* AddDefaultsRow(QBoxLayout* layout);

    COptionsDlg* m_pDlg;

private:
    int m_helpTopic;
};

// A page whose data exchange is one check box and one number edit.
class COptionsCheckAndNumberPage : public COptionsPage {
public:
    COptionsCheckAndNumberPage(int resourceId, int helpTopic, COptionsDlg* dlg, int checkId, int numberId)
        : COptionsPage(resourceId, helpTopic, dlg), m_checkId(checkId), m_numberId(numberId)
    {
    }
    bool UpdateData(bool saveAndValidate) override;

protected:
    bool m_checked = false;
    std::string m_number;

private:
    int m_checkId;
    int m_numberId;
};

// Keeping the windows together (1028) and the slideshow's interval (1038).
class COptionsGeneral : public COptionsCheckAndNumberPage {
public:
    COptionsGeneral(COptionsDlg* dlg) : COptionsCheckAndNumberPage(226, 11, dlg, 1028, 1038) {}
    void WriteSettings(CGeneralSettings& settings) const;
    void OnDefaultSettings() override;

protected:
    void BuildControls() override;
};

// Showing the on-screen display (1043), for how many seconds (1044), and where.
class COptionsOSD : public COptionsCheckAndNumberPage {
public:
    COptionsOSD(COptionsDlg* dlg) : COptionsCheckAndNumberPage(229, 12, dlg, 1043, 1044) {}
    void WriteSettings(CGeneralSettings& settings) const;
    void OnDefaultSettings() override;

protected:
    void BuildControls() override;
};

class COptionsDVD : public COptionsPage {
public:
    COptionsDVD(COptionsDlg* dlg) : COptionsPage(225, 14, dlg) {}
    void WriteSettings(CGeneralSettings& settings) const;
    void OnDefaultSettings() override;
    void OnRefreshDecoderLists();
    QComboBox* VideoList() const { return m_vidList; }
    QComboBox* AudioList() const { return m_audList; }

protected:
    void BuildControls() override;
    bool OnInitDialog() override;

private:
    void OnSelChange(QComboBox* list, const char* key);

    QComboBox* m_vidList = nullptr;   // 1033
    QComboBox* m_audList = nullptr;   // 1034
};

class COptionsFileTypes : public COptionsPage {
public:
    COptionsFileTypes(COptionsDlg* dlg) : COptionsPage(232, 16, dlg) {}
    // Registers the checked types and unregisters the others, then frees the tree's data.
    void ApplyAssociations();
    void FreeTreeData();
    void OnDefaultSettings() override;
    QTreeWidget* Tree() const { return m_tree; }

protected:
    void BuildControls() override;
    bool OnInitDialog() override;

private:
    void OnItemChanged(QTreeWidgetItem* item);

    QTreeWidget* m_tree = nullptr;   // 1056
    bool m_adjusting = false;
};

class COptionsDlg : public CSAPrefsDialog {
public:
    COptionsDlg(CGeneralSettings& settings, QWidget* parent = nullptr);
    ~COptionsDlg() override;

    // Makes and adds the four pages, sets the start page (when it names one) and
    // validate-on-switch, and initialises the dialog, without running it.
    void Prepare(int startPage);
    // Prepare, then runs the dialog modally with the player's three windows disabled; IDOK (1) or
    // IDCANCEL (2).
    int Run(int startPage, QWidget* parent = nullptr);

    CGeneralSettings& Settings() const { return m_settings; }
    COptionsGeneral* General() const { return m_general.get(); }
    COptionsFileTypes* FileTypes() const { return m_fileTypes.get(); }
    COptionsOSD* OSD() const { return m_osd.get(); }
    COptionsDVD* DVD() const { return m_dvd.get(); }

    void OnOK() override;
    void OnCancel() override;

private:
    void DeletePages();

    CGeneralSettings& m_settings;
    std::unique_ptr<COptionsGeneral> m_general;
    std::unique_ptr<COptionsFileTypes> m_fileTypes;
    std::unique_ptr<COptionsOSD> m_osd;
    std::unique_ptr<COptionsDVD> m_dvd;
};
