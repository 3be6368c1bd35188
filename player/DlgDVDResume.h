#pragma once
// CDlgDVDResume: the modal question, when a disc with a resume point starts, whether to play it
// from the beginning or from where it was left. Its one button is OK: it ends the dialog as
// accepted (IDOK) when "resume" is chosen and as rejected (IDCANCEL) otherwise; the close box
// and Escape reject it and leave the settings alone. "Do not show this dialog again" stores
// the choice as VideoWnd\AutoBookmarkDVD (2 resume, 1 beginning) in the settings object.
// UI thread only.
#include <functional>

#include <QDialog>

class QRadioButton;
class QCheckBox;
class QPushButton;
class CGeneralSettings;

class CDlgDVDResume : public QDialog {
public:
    CDlgDVDResume(QWidget* parent, CGeneralSettings* settings);
    // IDOK (1) to resume, IDCANCEL (2) to start from the beginning.
    int DoModal();
    // Tests take the dialog's place: the hook gets the shown dialog and ends it.
    static void SetShowHookForTest(std::function<void(CDlgDVDResume&)> hook);

    QRadioButton* Beginning() const { return m_beginning; }   // 1040
    QRadioButton* Resume() const { return m_resume; }         // 1041
    QCheckBox* DoNotShow() const { return m_doNotShow; }      // 1060
    QPushButton* Ok() const { return m_ok; }                  // 1
    void OnOK();

protected:
    bool event(QEvent* event) override;

private:
    CGeneralSettings* m_settings;
    QRadioButton* m_beginning;
    QRadioButton* m_resume;
    QCheckBox* m_doNotShow;
    QPushButton* m_ok;
};
