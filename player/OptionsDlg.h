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
class QComboBox;
class QTreeWidget;
class QTreeWidgetItem;

// A number edit whose value is put back into [low, high] while the user types (an empty edit
// counts as 0).
void LimitWhileTyping(QLineEdit* edit, int low, int high);

class COptionsGeneral : public CSAPrefsSubDlg {
public:
    COptionsGeneral(COptionsDlg* dlg) : CSAPrefsSubDlg(226), m_pDlg(dlg) {}
    bool UpdateData(bool saveAndValidate) override;
    void ShowHelp() override;
    void WriteSettings(CGeneralSettings& settings) const;
    void OnDefaultSettings();

protected:
    void BuildControls() override;

private:
    COptionsDlg* m_pDlg;
    bool m_stickWindows = true;
    std::string m_interval;
};

class COptionsOSD : public CSAPrefsSubDlg {
public:
    COptionsOSD(COptionsDlg* dlg) : CSAPrefsSubDlg(229), m_pDlg(dlg) {}
    bool UpdateData(bool saveAndValidate) override;
    void ShowHelp() override;
    void WriteSettings(CGeneralSettings& settings) const;
    void OnDefaultSettings();

protected:
    void BuildControls() override;

private:
    COptionsDlg* m_pDlg;
    bool m_display = false;
    std::string m_seconds;
};

class COptionsDVD : public CSAPrefsSubDlg {
public:
    COptionsDVD(COptionsDlg* dlg) : CSAPrefsSubDlg(225), m_pDlg(dlg) {}
    void ShowHelp() override;
    void WriteSettings(CGeneralSettings& settings) const;
    void OnDefaultSettings();
    void OnRefreshDecoderLists();
    QComboBox* VideoList() const { return m_vidList; }
    QComboBox* AudioList() const { return m_audList; }

protected:
    void BuildControls() override;
    bool OnInitDialog() override;

private:
    void OnSelChange(QComboBox* list, const char* key);

    COptionsDlg* m_pDlg;
    QComboBox* m_vidList = nullptr;   // 1033
    QComboBox* m_audList = nullptr;   // 1034
};

class COptionsFileTypes : public CSAPrefsSubDlg {
public:
    COptionsFileTypes(COptionsDlg* dlg) : CSAPrefsSubDlg(232), m_pDlg(dlg) {}
    void ShowHelp() override;
    // Registers the checked types and unregisters the others, then frees the tree's data.
    void ApplyAssociations();
    void FreeTreeData();
    void OnDefaultSettings();
    QTreeWidget* Tree() const { return m_tree; }

protected:
    void BuildControls() override;
    bool OnInitDialog() override;

private:
    void OnItemChanged(QTreeWidgetItem* item);

    COptionsDlg* m_pDlg;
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
