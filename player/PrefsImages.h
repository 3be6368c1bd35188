#pragma once
// The 16 by 16 images of the options dialog's trees, by their index in the dialog's image list:
// 0 closed folder, 1 open folder, 5 disc, 14 screen, 29 document, 34 settings window, 40 link;
// any other index is a plain frame. Drawn by code, so they need no file and scale with the
// screen; made on the user-interface thread.
#include <QIcon>

QIcon PrefsImage(int index);

// The item data role under which the trees keep each row's image index.
inline constexpr int kPrefsImageRole = 0x0101;   // Qt::UserRole + 1
