// The network media browser program.
#include "browser/LanbrowseApp.h"
#include "platform/ui/Resources.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace {

QtMessageHandler g_qtHandler = nullptr;
bool g_started = false;

// Qt ends the process when it cannot open its platform (no display, no plug-in); the user
// gets the program's own words for it and the usual failure code instead of an abort.
void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg && !g_started) {
        std::string line = platform::ui::Resources::LoadString(100);
        if (line.empty())
            line = "Lanbrowse could not start.";
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (g_qtHandler)
        g_qtHandler(type, context, text);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

int main(int argc, char** argv)
{
    InstallBrowserResources();
    g_qtHandler = qInstallMessageHandler(OnQtMessage);
    QApplication app(argc, argv);
    g_started = true;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    if (!theApp.InitInstance(args)) {
        theApp.ExitInstance();
        return 1;
    }
    app.exec();
    return theApp.ExitInstance();
}
