#pragma once
// The desktop's file manager as other programs reach it: its properties window for a file.
//
// Contract
// - ShowItemProperties asks the session's org.freedesktop.FileManager1 service (D-Bus, session
//   bus) to show its properties window for one file. It answers true once the service took the
//   request; false, with `error` saying why, when there is no session bus, no file manager owns
//   the service name, or the call failed or timed out (2 s). It never starts a file manager.
// - Call it on the thread that owns the application object (the user-interface thread).
#include <filesystem>
#include <string>

namespace platform::desktop {

bool ShowItemProperties(const std::filesystem::path& file, std::string* error = nullptr);

} // namespace platform::desktop
