#pragma once
// browser/: the network media browser, Lanbrowse: finding media servers, browsing their folders
// and handing items to the player, with its window on the user-interface layer.
//
// The browser's application object, `theApp`, and its empty document. The application keeps no
// settings of its own; everything here runs on the user-interface thread.
#include "platform/upnp/ControlPoint.h"

#include <memory>
#include <string>
#include <vector>

class CMainFrameLanbrowse;

// The single document: it holds no data.
class CLanbrowseDoc {};

class CLanbrowseApp {
public:
    CLanbrowseApp();
    ~CLanbrowseApp();

    // The start-up steps with the program's arguments (without its name); false ends the
    // program. `finder` reaches the tree's device finder (tests choose the SSDP port).
    bool InitInstance(const std::vector<std::string>& args, platform::upnp::FinderSettings finder = {});
    // Closes what is left and returns the exit code.
    int ExitInstance();

    CMainFrameLanbrowse* GetMainFrame() const { return m_pMainWnd.get(); }

private:
    std::unique_ptr<CLanbrowseDoc> m_pDoc;
    std::unique_ptr<CMainFrameLanbrowse> m_pMainWnd;
};

extern CLanbrowseApp theApp;

// The browser's compiled-in string table and menus.
extern const char kBrowserResource[];
// Makes the browser's resources the program's (once); false when they do not read.
bool InstallBrowserResources();
