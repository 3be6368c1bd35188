/*
 * Builds the resume question, runs it and turns Qt's result into IDOK or IDCANCEL. The constructor
 * lays out the controls, DoModal runs the dialog, and the OK button ends it through OnOK, which
 * reads the radio buttons and may write the choice to the caller's settings object. A hook kept at
 * file scope can stand in for the modal loop.
 */
#include "player/DlgDVDResume.h"

#include "platform/ui/Dialogs.h"
#include "player/GeneralSettings.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {
std::function<void(CDlgDVDResume&)> g_showHook;
}

CDlgDVDResume::CDlgDVDResume(QWidget* parent, CGeneralSettings* settings) : QDialog(parent), m_settings(settings)
{
    setObjectName(QStringLiteral("DlgDVDResume"));
    setWindowTitle(QStringLiteral("Resume DVD"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Where would you like to start this DVD playing from?"), this));
    m_beginning = new QRadioButton(QStringLiteral("Start playing from the &beginning"), this);
    m_beginning->setObjectName(QStringLiteral("1040"));
    m_resume = new QRadioButton(QStringLiteral("&Resume playing from the last position"), this);
    m_resume->setObjectName(QStringLiteral("1041"));
    m_doNotShow = new QCheckBox(QStringLiteral("&Do not show this dialog again"), this);
    m_doNotShow->setObjectName(QStringLiteral("1060"));
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("1"));
    m_ok->setDefault(true);
    layout->addWidget(m_beginning);
    layout->addWidget(m_resume);
    layout->addWidget(m_doNotShow);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    layout->addLayout(buttons);
    // Resume is preselected, so pressing OK at once resumes the disc.
    m_resume->setChecked(true);
    connect(m_ok, &QPushButton::clicked, this, [this] { OnOK(); });
}

void CDlgDVDResume::SetShowHookForTest(std::function<void(CDlgDVDResume&)> hook) { g_showHook = std::move(hook); }

void CDlgDVDResume::OnOK()
{
    const bool resume = !m_resume || m_resume->isChecked();
    // With a null settings object the choice is not stored, but the dialog still ends with it.
    if (m_doNotShow->isChecked() && m_settings)
        m_settings->VideoWnd.AutoBookmarkDVD = resume ? 2 : 1;
    if (resume)
        accept();
    else
        reject();
}

bool CDlgDVDResume::event(QEvent* e)
{
    // F1 opens the dialog's help page.
    if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_F1) {
        platform::ui::ShowHelpContext(30);
        // Returning true ends the handling here, so QDialog does not see the F1 key.
        return true;
    }
    return QDialog::event(e);
}

int CDlgDVDResume::DoModal()
{
    if (g_showHook) {
        // Preset to rejected, so a hook that returns without ending the dialog counts as IDCANCEL.
        setResult(QDialog::Rejected);
        g_showHook(*this);
        return result() == QDialog::Accepted ? platform::ui::IDOK : platform::ui::IDCANCEL;
    }
    return exec() == QDialog::Accepted ? platform::ui::IDOK : platform::ui::IDCANCEL;
}
