#pragma once
// Private XDG folders for a test: the user's data and config homes (and an empty config dir)
// under `root`, the machine's /usr/share behind a data folder of the test's own, and the
// generic desktop, so associations never reach the real user's files. The old environment
// comes back at the end.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::test {

class XdgSandbox {
public:
    explicit XdgSandbox(const std::filesystem::path& root) : m_root(root)
    {
        Set("XDG_DATA_HOME", (root / "xdg-data").string());
        Set("XDG_CONFIG_HOME", (root / "xdg-config").string());
        Set("XDG_DATA_DIRS", (root / "xdg-sys").string() + ":/usr/share");
        Set("XDG_CONFIG_DIRS", (root / "xdg-etc").string());
        Set("XDG_CURRENT_DESKTOP", "X-Generic");
        Unset("DBUS_SESSION_BUS_ADDRESS");
    }
    ~XdgSandbox()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    XdgSandbox(const XdgSandbox&) = delete;
    XdgSandbox& operator=(const XdgSandbox&) = delete;

    std::filesystem::path DataHome() const { return m_root / "xdg-data"; }
    std::filesystem::path ConfigHome() const { return m_root / "xdg-config"; }
    std::filesystem::path MimeApps() const { return ConfigHome() / "mimeapps.list"; }

    void Set(const std::string& name, const std::string& value)
    {
        Keep(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name)
    {
        Keep(name);
        unsetenv(name.c_str());
    }

private:
    void Keep(const std::string& name)
    {
        const char* v = std::getenv(name.c_str());
        m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }

    std::filesystem::path m_root;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace zorvan::test
