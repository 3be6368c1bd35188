// player_probe: the real media player (its application object, windows and the reception of
// other programs' messages, as ZorvanMediaPlayer runs them) with a probe for tests: whenever its
// playlist changes, one JSON line {"count", "titles", "paths"} is appended to LOG. Message
// boxes are answered at once (and logged as {"box"}), so nothing modal holds the loop. Ends on
// SIGTERM.
//
//   player_probe LOG
#include "platform/ui/Dialogs.h"
#include "player/OvPlayerApp.h"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <fstream>
#include <string>

namespace {

std::string g_log;

void Append(const nlohmann::json& line)
{
    std::ofstream out(g_log, std::ios::app);
    out << line.dump() << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 1;
    g_log = argv[1];
    QApplication app(argc, argv);
    platform::ui::SetMessageBoxHook([](const platform::ui::MessageBoxCall& call) {
        Append({{"box", call.text}});
        return platform::ui::IDOK;
    });
    if (!theApp.InitInstance({}))
        return theApp.ExitInstance();
    Append({{"ready", true}});
    int shown = -1;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        CPlayListDlg* list = theApp.GetPlayListWnd();
        const int count = list ? list->GetItemCount() : 0;
        if (count == shown)
            return;
        shown = count;
        nlohmann::json titles = nlohmann::json::array(), paths = nlohmann::json::array();
        for (int i = 0; i < count; ++i) {
            titles.push_back(list->GetEntry(i)->title);
            paths.push_back(list->GetEntry(i)->path);
        }
        Append({{"count", count}, {"titles", titles}, {"paths", paths}});
    });
    probe.start(50);
    app.exec();
    return theApp.ExitInstance();
}
