/*
 * Shows the about box and fills it from the running program's version table and string resources.
 * The constructor builds the widgets and calls OnInitDialog at its end, so the texts can be read
 * before the box is ever shown. DoModal records the running box in a file-wide pointer, which
 * OpenBox returns and a second DoModal uses to raise the first box instead of starting another.
 */
#include "player/AboutDlg.h"

#include "foundation/sys/AppVersionInfo.h"
#include "platform/ui/Resources.h"
#include "platform/win/Folders.h"
#include "player/BrowserHyperLink.h"
#include "player/OvPlayerApp.h"
#include "player/PlayerUtils.h"
#include "player/VideoFrame.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

using platform::ui::Resources;

namespace {
// Set only while DoModal runs a box, null otherwise; it does not own the box.
CAboutDlg* g_open = nullptr;
}

std::string FormatAboutVersion(const std::string& productVersion)
{
    std::string v;
    for (char c : productVersion) {
        if (c == ' ')
            continue;
        v += c == ',' ? '.' : c;
    }
    return platform::ui::FormatString(276, {v});
}

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent), m_name(new QLabel(this)), m_version(new QLabel(this)), m_copyright(new QLabel(this)),
      m_link(new FileHyperlink(this))
{
    setWindowTitle(QStringLiteral("About ") + QString::fromStdString(Resources::LoadString(128)));
    auto* layout = new QVBoxLayout(this);
    auto* banner = new QLabel(this);
    QPixmap art(QString::fromStdString(GetProgramFolder() + "ZorvanMediaPlayer.skin/about.png"));
    // Without the picture the label stays empty and the rest of the box is laid out as usual.
    if (!art.isNull())
        banner->setPixmap(art);
    layout->addWidget(banner);
    for (QLabel* l : {m_name, m_version, m_copyright})
        l->setAlignment(Qt::AlignRight);
    layout->addWidget(m_name);
    layout->addWidget(m_version);
    layout->addWidget(m_copyright);
    layout->addWidget(m_link);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto* warning = new QLabel(QStringLiteral("This program is protected by copyright law. Copying or passing it on "
                                              "without permission is not allowed."), this);
    warning->setWordWrap(true);
    layout->addWidget(warning);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    OnInitDialog();
}

CAboutDlg::~CAboutDlg()
{
    // A second box whose DoModal returned at once may be destroyed while the first still runs; the
    // test keeps the first one's record.
    if (g_open == this)
        g_open = nullptr;
}

bool CAboutDlg::OnInitDialog()
{
    CAppVersionInfo info;
    std::string name, copyright, version;
    // When the version table can't be loaded the three texts stay empty, but the font and the link
    // are still set.
    if (info.Load(platform::win::ModulePath())) {
        name = info.GetValue("ProductName");
        copyright = info.GetValue("LegalCopyright");
        version = FormatAboutVersion(info.GetValue("ProductVersion"));
    }
    QFont title = font();
    title.setFamily(QString::fromStdString(Resources::LoadString(246)));
    // A size that is not a positive number falls back to 12 points. The weight below is clamped
    // instead: text that is no number reads as 0 and becomes 100.
    title.setPointSize(std::atoi(Resources::LoadString(279).c_str()) > 0 ? std::atoi(Resources::LoadString(279).c_str()) : 12);
    title.setWeight(QFont::Weight(std::clamp(std::atoi(Resources::LoadString(277).c_str()), 100, 900)));
    m_name->setFont(title);
    m_name->setText(QString::fromStdString(name));
    m_copyright->setText(QString::fromStdString(copyright));
    m_version->setText(QString::fromStdString(version));
    m_link->SetPath(GetProgramFolder() + "company.url");
    m_link->setText(QString::fromStdString(Resources::LoadString(278)));
    return true;
}

CAboutDlg* CAboutDlg::OpenBox() { return g_open; }

int CAboutDlg::DoModal()
{
    if (g_open) {
        g_open->raise();
        g_open->activateWindow();
        return 1;
    }
    QWidget* video = theApp.GetVideoWnd();
    QWidget* playlist = theApp.GetPlayListWnd();
    if (video)
        video->setEnabled(false);
    if (playlist)
        playlist->setEnabled(false);
    // Must be set before exec, whose nested event loop can lead to another DoModal call.
    g_open = this;
    int result = exec();
    g_open = nullptr;
    if (video)
        video->setEnabled(true);
    if (playlist)
        playlist->setEnabled(true);
    // OK gives 1; closing the box in another way, such as with Escape, gives 2.
    return result == QDialog::Accepted ? 1 : 2;
}

std::string CAboutDlg::NameText() const { return m_name->text().toStdString(); }
std::string CAboutDlg::VersionText() const { return m_version->text().toStdString(); }
std::string CAboutDlg::CopyrightText() const { return m_copyright->text().toStdString(); }
