#pragma once
// One QApplication per test process, on the offscreen platform unless a display was chosen.
#include <QApplication>

#include <cstdlib>

namespace zorvan::test {

inline QApplication* UiApp()
{
    static QApplication* app = [] {
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "ui_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return app;
}

} // namespace zorvan::test
