#include "browser/LanbrowseApp.h"

#include "browser/MainFrameLanbrowse.h"
#include "platform/ui/Resources.h"

#include <QApplication>
#include <QStyleFactory>

CLanbrowseApp theApp;

bool InstallBrowserResources()
{
    static const bool installed = platform::ui::Resources::Install(kBrowserResource);
    return installed;
}

CLanbrowseApp::CLanbrowseApp() = default;

CLanbrowseApp::~CLanbrowseApp() = default;

bool CLanbrowseApp::InitInstance(const std::vector<std::string>&, platform::upnp::FinderSettings finder)
{
    // 1-2. The framework is up once the application object of Qt exists; the string table is
    // the one thing that can be missing.
    if (!QApplication::instance() || !InstallBrowserResources())
        return false;
    // 3. The maker's key; the browser itself keeps nothing under it.
    QApplication::setOrganizationName("Brennix");
    // 4. One fixed look on every desktop.
    if (QStyle* style = QStyleFactory::create("Fusion"))
        QApplication::setStyle(style);
    // 5-6. The document, the frame and its views. The command line names no document.
    m_pDoc = std::make_unique<CLanbrowseDoc>();
    m_pMainWnd = std::make_unique<CMainFrameLanbrowse>(finder);
    if (m_pMainWnd->OnCreate() != 0 || !m_pMainWnd->OnCreateClient()) {
        m_pMainWnd.reset();
        return false;
    }
    m_pMainWnd->resize(700, 450);
    m_pMainWnd->OnInitialUpdate();
    // 7. The title is the string alone, never with a document name.
    m_pMainWnd->setWindowTitle(QString::fromStdString(platform::ui::Resources::LoadString(57344)));
    m_pMainWnd->show();
    return true;
}

int CLanbrowseApp::ExitInstance()
{
    m_pMainWnd.reset();
    m_pDoc.reset();
    return 0;
}
