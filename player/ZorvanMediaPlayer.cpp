// The media player program.
#include "player/OvPlayerApp.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    if (!theApp.InitInstance(args))
        return theApp.ExitInstance();
    app.exec();
    return theApp.ExitInstance();
}
