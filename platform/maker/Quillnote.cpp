// Quillnote: the connection notifier. The media service hands it a device that asked for the
// library for the first time, as the command line "/Allow /IP:<address>" (or "/Deny ...") or
// as key "IP" of section "Zorvan" in <Common Documents>/Brennix/Zorvan/Notify/ZRN1.TMP, and it
// tells the user: a desktop notification (notify-send) when the session can show one, else a
// line in Quillnote.log beside that file.
//
//   Quillnote /Allow /IP:192.168.1.20   notify about that device
//   Quillnote /File                     notify about what the hand-off file holds, once
//   Quillnote /Watch                    notify whenever the service rewrites the hand-off file
//                                       (run in the user's session; ends on SIGINT or SIGTERM)
//
// Exit code 0 when the notice was shown or logged, 1 for a command line it does not know or a
// hand-off that holds nothing, 2 when the notice could neither be shown nor logged.
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"
#include "platform/win/Process.h"
#include "platform/win/Profile.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "Zorvan Media Server";
constexpr int kNotifySendSeconds = 10;

volatile std::sig_atomic_t g_stop = 0;

fs::path NotifyFolder()
{
    return platform::win::GetFolder(platform::win::Folder::CommonDocuments) / "Brennix" / "Zorvan" / "Notify";
}

struct Notice {
    bool allowed = false;
    std::string address;
};

// "/Allow /IP:1.2.3.4" as words; the switches in any case, "-" or "/".
std::optional<Notice> ParseWords(const std::vector<std::string>& words)
{
    Notice notice;
    bool haveVerdict = false;
    for (std::string word : words) {
        if (word.size() < 2 || (word[0] != '/' && word[0] != '-'))
            return std::nullopt;
        word.erase(0, 1);
        if (platform::win::EqualsNoCase(word, "Allow") || platform::win::EqualsNoCase(word, "Deny")) {
            notice.allowed = platform::win::EqualsNoCase(word, "Allow");
            haveVerdict = true;
        } else if (word.size() > 3 && platform::win::EqualsNoCase(std::string_view(word).substr(0, 3), "IP:")) {
            notice.address = word.substr(3);
        } else {
            return std::nullopt;
        }
    }
    // Only an address of digits and dots is shown: the text goes into a notification.
    if (!haveVerdict || notice.address.empty() || notice.address.size() > 15 ||
        notice.address.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    return notice;
}

std::optional<Notice> ParseHandOffText(const std::string& text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(' ', at);
        if (start == std::string::npos)
            break;
        const size_t end = text.find(' ', start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? text.size() : end;
    }
    return ParseWords(words);
}

std::string MessageOf(const Notice& notice)
{
    return "A new device at " + notice.address + (notice.allowed ? " may now use your media library."
                                                                  : " asked for your media library and was refused.");
}

// A session that can show notifications has a session bus.
bool SessionCanNotify()
{
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    return runtime && *runtime && fs::exists(fs::path(runtime) / "bus", error);
}

bool ShowNotification(const std::string& message)
{
    if (!SessionCanNotify())
        return false;
    const auto pid = platform::win::CreateProcess("notify-send", {"--app-name=Quillnote", kTitle, message});
    if (!pid)
        return false;
    int code = -1;
    if (!platform::win::WaitForProcess(*pid, kNotifySendSeconds * 1000, &code)) {
        kill(*pid, SIGKILL);
        platform::win::WaitForProcess(*pid, 1000);
        return false;
    }
    return code == 0;
}

bool LogNotice(const std::string& message)
{
    const fs::path folder = NotifyFolder();
    if (!platform::win::CreateFolder(folder))
        return false;
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local))
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    std::ofstream log(folder / "Quillnote.log", std::ios::app);
    log << stamp << " " << message << "\n";
    return static_cast<bool>(log.flush());
}

int Tell(const Notice& notice)
{
    const std::string message = MessageOf(notice);
    if (ShowNotification(message))
        return 0;
    return LogNotice(message) ? 0 : 2;
}

std::string ReadHandOff()
{
    return platform::win::GetPrivateProfileString("Zorvan", "IP", "", NotifyFolder() / "ZRN1.TMP");
}

int TellHandOff()
{
    const std::optional<Notice> notice = ParseHandOffText(ReadHandOff());
    return notice ? Tell(*notice) : 1;
}

void OnSignal(int)
{
    g_stop = 1;
}

int Watch()
{
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    const fs::path folder = NotifyFolder();
    if (!platform::win::CreateFolder(folder))
        return 2;
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 || inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
        return 2;
    while (!g_stop) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 500) <= 0)
            continue;
        alignas(inotify_event) char buffer[4096];
        bool handOff = false;
        for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string_view(event->name) == "ZRN1.TMP")
                    handOff = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (handOff)
            TellHandOff();
    }
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() == 1 && (platform::win::EqualsNoCase(words[0], "/Watch") || platform::win::EqualsNoCase(words[0], "-Watch")))
        return Watch();
    if (words.size() == 1 && (platform::win::EqualsNoCase(words[0], "/File") || platform::win::EqualsNoCase(words[0], "-File")))
        return TellHandOff();
    const std::optional<Notice> notice = ParseWords(words);
    if (!notice) {
        std::fprintf(stderr, "usage: Quillnote /Allow|/Deny /IP:<address> | /File | /Watch\n");
        return 1;
    }
    return Tell(*notice);
}
