// The media player program.
#include "player/OvPlayerApp.h"

#include <QApplication>

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    // The uninstall switch runs before the window system is touched, so it works without a
    // display.
    if (COvPlayerApp::HasUninstallSwitch(args))
        return theApp.RunUninstallSwitch();
    QApplication app(argc, argv);
    if (!theApp.InitInstance(args))
        return theApp.ExitInstance();
    app.exec();
    return theApp.ExitInstance();
}
