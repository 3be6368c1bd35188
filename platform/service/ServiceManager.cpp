/*
 * Installs, removes, queries and stops systemd user services by writing unit files and running
 * systemctl. The constructor settles once whether systemd reads the unit folder and a manager is
 * reachable; later calls rely on that answer, so a manager that starts afterwards is not noticed
 * by the same object. Creating and deleting work on the files alone and ask for a reload only when
 * there is a manager. Names are checked before they become paths in ServiceExists and
 * CreateService.
 */
#include "platform/service/ServiceManager.h"

#include "platform/service/ServiceControl.h"
#include "platform/win/Folders.h"
#include "platform/win/Process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace platform::service {

namespace fs = std::filesystem;

namespace {

// One minute, applied to each systemctl call, quick queries included.
constexpr uint32_t kSystemctlTimeoutMs = 60000;

// Anything other than a missing path, a full disk for example, is reported as access denied.
long ErrorFrom(const std::error_code& ec)
{
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return 3;   // ERROR_PATH_NOT_FOUND
    return ERROR_ACCESS_DENIED_CODE;
}

fs::path UserConfigFolder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored and the default under the home folder is used instead.
    if (config && *config == '/')
        return config;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".config";
}

bool UserManagerRuns()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/')
        return false;
    struct stat st {};
    if (stat((fs::path(runtime) / "systemd" / "private").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    for (const char* folder : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (access(folder, X_OK) == 0)
            return true;
    return false;
}

// Unit names are plain: letters, digits and ":_.-" (no path, no specifier, no blank).
bool IsUnitName(std::string_view name)
{
    if (name.empty())
        return false;
    // The cast matters because isalnum is undefined for negative char values. A name such as
    // "../x" fails on the slash, so an accepted name cannot lead into another folder.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '_' && c != '.' && c != '-')
            return false;
    return true;
}

// A line break in a description would end the Description line and let the rest be read as a
// directive of its own.
std::string SingleLine(std::string_view text)
{
    std::string line;
    for (char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    return line;
}

} // namespace

ServiceManager::ServiceManager()
    : m_unitFolder(platform::win::GetFolder(platform::win::Folder::AppData) / "systemd" / "user")
{
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and accepts a missing
    // tail, so the comparison also works before the folder has been created.
    const fs::path ours = fs::weakly_canonical(m_unitFolder, ec);
    const fs::path theirs = fs::weakly_canonical(UserConfigFolder() / "systemd" / "user", ec);
    m_systemdFolder = ours == theirs;
    m_managed = m_systemdFolder && UserManagerRuns();
}

fs::path ServiceManager::UnitFile(const std::string& name) const
{
    return m_unitFolder / (name + ".service");
}

fs::path ServiceManager::AutoStartLink(const std::string& name) const
{
    return m_unitFolder / "default.target.wants" / (name + ".service");
}

bool ServiceManager::ServiceExists(const std::string& name) const
{
    std::error_code ec;
    return IsUnitName(name) && fs::is_regular_file(UnitFile(name), ec);
}

std::string ServiceManager::QuoteUnitWord(std::string_view text, bool expandsVariables)
{
    // For example, the argument 5% of "$x" becomes "5%% of \"$$x\"" with expandsVariables, and
    // keeps a single $ without it.
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '\\':
            quoted += "\\\\";
            break;
        case '"':
            quoted += "\\\"";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        case '%':
            quoted += "%%";
            break;
        case '$':
            quoted += expandsVariables ? "$$" : "$";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string ServiceManager::UnitText(const ServiceConfig& config)
{
    std::string description;
    // systemd expands % specifiers in descriptions too, so 50% is written as 50%%. The text needs
    // no quotes, as the value runs to the end of the line.
    for (char c : SingleLine(config.description))
        description += c == '%' ? std::string("%%") : std::string(1, c);
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + description + "\n";
    text += "\n[Service]\n";
    text += std::string("Type=") + (config.notify ? "notify" : "simple") + "\n";
    // systemd expands variables in the arguments, not in the program's path.
    std::string command = "ExecStart=" + QuoteUnitWord(config.executable.string(), false);
    for (const std::string& argument : config.arguments)
        command += " " + QuoteUnitWord(argument, true);
    text += command + "\n";
    // Name and value are quoted together as one word; otherwise a blank in the value would split
    // it into two assignments.
    for (const auto& [name, value] : config.environment)
        text += "Environment=" + QuoteUnitWord(name + "=" + value, false) + "\n";
    // Events and whatever the program prints carry the service's name in the journal.
    text += "SyslogIdentifier=" + config.name + "\n";
    if (config.fileLimit != 0)
        text += "LimitNOFILE=" + std::to_string(config.fileLimit) + "\n";
    if (config.autoStart)
        text += "\n[Install]\nWantedBy=default.target\n";
    return text;
}

long ServiceManager::CreateService(const ServiceConfig& config)
{
    if (!IsUnitName(config.name) || !config.executable.is_absolute())
        return ERROR_INVALID_PARAMETER_CODE;
    if (ServiceExists(config.name))
        return ERROR_SERVICE_EXISTS;
    std::error_code ec;
    fs::create_directories(m_unitFolder, ec);
    if (ec)
        return ErrorFrom(ec);

    const fs::path unit = UnitFile(config.name);
    // The temporary file sits in the same folder, so the rename stays within one file system and
    // systemd never sees a partly written unit.
    const fs::path temporary = unit.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << UnitText(config);
        // Closing flushes the buffer, so a write error that shows up only then is still caught by
        // the test below.
        out.close();
        if (!out) {
            fs::remove(temporary, ec);
            return ERROR_ACCESS_DENIED_CODE;
        }
    }
    fs::rename(temporary, unit, ec);
    if (ec) {
        // The error is converted first because the cleanup reuses ec and would overwrite it.
        const long error = ErrorFrom(ec);
        fs::remove(temporary, ec);
        return error;
    }
    if (config.autoStart) {
        const fs::path link = AutoStartLink(config.name);
        fs::create_directories(link.parent_path(), ec);
        // A link left from an earlier installation would make create_symlink fail. A missing one
        // is no error, and ec is judged only after the symlink call.
        fs::remove(link, ec);
        fs::create_symlink(unit, link, ec);
        if (ec) {
            const long error = ErrorFrom(ec);
            // The unit is taken back, since leaving it would make a second attempt fail with
            // ERROR_SERVICE_EXISTS.
            fs::remove(unit, ec);
            return error;
        }
    }
    if (m_managed)
        Systemctl({"daemon-reload"});
    return 0;
}

long ServiceManager::DeleteService(const std::string& name)
{
    if (!ServiceExists(name))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    std::error_code ec;
    // The link goes first, so a failure to remove the unit leaves no link pointing at nothing; the
    // service then remains installed without its automatic start.
    fs::remove(AutoStartLink(name), ec);
    if (!fs::remove(UnitFile(name), ec) || ec)
        return ErrorFrom(ec);
    if (m_managed)
        Systemctl({"daemon-reload"});
    return 0;
}

uint32_t ServiceManager::QueryServiceState(const std::string& name) const
{
    if (!m_managed || !IsUnitName(name))
        return SERVICE_STOPPED;
    // is-active exits with 0 only for an active unit. A unit still starting up, a failed query and
    // a timeout therefore all count as SERVICE_STOPPED.
    return Systemctl({"is-active", "--quiet", name + ".service"}) == 0 ? SERVICE_RUNNING : SERVICE_STOPPED;
}

long ServiceManager::StopService(const std::string& name)
{
    if (!m_managed)
        return 0;
    const int code = Systemctl({"stop", name + ".service"});
    // Systemctl also answers -1 when the process could not be started, so that case is reported as
    // a timeout as well.
    if (code < 0)
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    return code == 0 ? 0 : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
}

int ServiceManager::Systemctl(const std::vector<std::string>& args) const
{
    std::vector<std::string> all = {"--user"};
    all.insert(all.end(), args.begin(), args.end());
    platform::win::SpawnOptions options;
    options.stdoutFile = "/dev/null";
    options.stderrFile = "/dev/null";
    const auto pid = platform::win::CreateProcess("systemctl", all, options);
    if (!pid)
        return -1;
    int exitCode = -1;
    if (!platform::win::WaitForProcess(*pid, kSystemctlTimeoutMs, &exitCode)) {
        // After a timeout the process is killed and given five seconds to end. The result stays -1
        // whatever exit code the second wait obtains.
        kill(*pid, SIGKILL);
        platform::win::WaitForProcess(*pid, 5000, &exitCode);
        return -1;
    }
    return exitCode;
}

} // namespace platform::service
