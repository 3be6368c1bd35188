#pragma once
// platform/service/: services in place of the service control manager and the event log: systemd
// user units, the notification socket and syslog.
//
// Installed services: systemd user units of the current user.
//
// Contract
// - A service is installed when its unit file "<name>.service" exists in the unit folder,
//   <AppData>/systemd/user (platform/win Folders.h: $XDG_CONFIG_HOME/systemd/user, or under
//   ZORVAN_ROOT when that is set). An automatic start is the unit's link in
//   "default.target.wants" of that folder, which is what `systemctl --user enable` makes, so
//   the service starts with the user's session.
// - The running systemd user manager is asked to reload, report or stop a unit only when it
//   reads the unit folder (the folder is the user's own configuration folder, the manager's
//   runtime socket exists and systemctl is installed); otherwise no manager runs the unit:
//   its state is SERVICE_STOPPED and stopping it is a success.
// - The service runs as the user who installed it; nothing here needs privileges.
// - Results are Windows error numbers (0 success); files are replaced atomically; nothing
//   throws. Calls may come from any thread, but two processes changing the same unit at
//   once are not guarded against.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::service {

inline constexpr long ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr long ERROR_SERVICE_EXISTS = 1073;
inline constexpr long ERROR_ACCESS_DENIED_CODE = 5;

struct ServiceConfig {
    std::string name;                    // the unit is "<name>.service"
    std::string description;             // the unit's Description
    std::filesystem::path executable;    // absolute path of the program
    std::vector<std::string> arguments;  // after the program
    std::vector<std::pair<std::string, std::string>> environment;   // set for the program
    bool autoStart = true;               // started with the user's session
    bool notify = true;                  // the program reports readiness (Type=notify)
    uint64_t fileLimit = 0;              // descriptor limit (LimitNOFILE); 0: systemd's default
};

class ServiceManager {
public:
    ServiceManager();

    const std::filesystem::path& UnitFolder() const { return m_unitFolder; }
    std::filesystem::path UnitFile(const std::string& name) const;
    std::filesystem::path AutoStartLink(const std::string& name) const;
    // True when the unit folder is the one the user's systemd manager reads.
    bool UnitFolderIsSystemds() const { return m_systemdFolder; }
    // True when the running user manager reads the unit folder (see the contract).
    bool ManagerReachable() const { return m_managed; }

    bool ServiceExists(const std::string& name) const;
    // Writes the unit (and the automatic-start link). ERROR_SERVICE_EXISTS when the unit is
    // there already, ERROR_INVALID_PARAMETER for a name that is not a plain unit name
    // (letters, digits, ":_.-") or a relative program path,
    // the file system's error otherwise (nothing is left half-written).
    long CreateService(const ServiceConfig& config);
    // Removes the unit and its link. ERROR_SERVICE_DOES_NOT_EXIST when there is no unit.
    long DeleteService(const std::string& name);
    // SERVICE_RUNNING while the manager runs the unit, else SERVICE_STOPPED.
    uint32_t QueryServiceState(const std::string& name) const;
    // Stops the unit and waits (up to a minute) until it has stopped. 0, or
    // ERROR_SERVICE_REQUEST_TIMEOUT / the failure of the manager.
    long StopService(const std::string& name);

    // The unit file's text for a configuration.
    static std::string UnitText(const ServiceConfig& config);
    // One word of a unit's command or environment line: double-quoted, with backslashes,
    // quotes and line breaks escaped and "%" doubled (and "$" doubled when systemd would
    // expand variables in it: the arguments of a command, not its program path).
    static std::string QuoteUnitWord(std::string_view text, bool expandsVariables);

private:
    // Runs `systemctl --user args...`; its exit code, or -1 when it could not run in time.
    int Systemctl(const std::vector<std::string>& args) const;

    std::filesystem::path m_unitFolder;
    bool m_systemdFolder = false;
    bool m_managed = false;
};

inline constexpr long ERROR_SERVICE_REQUEST_TIMEOUT = 1053;

} // namespace platform::service
