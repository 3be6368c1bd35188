// zorvanctl: calls the media sharing service's local interfaces (container update IDs, watched
// folders, callback windows) through its control socket, listens for folder notifications,
// and shares folders by storing them in the library as watch folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "library/DatabaseLock.h"
#include "library/MediaLibrary.h"
#include "mediaserver/upnp/FolderNotifyRecord.h"
#include "mediaserver/upnp/LocalControl.h"
#include "platform/win/CodePage.h"
#include "platform/win/Sync.h"

namespace {

namespace fs = std::filesystem;
using namespace localcontrol;
using platform::com::HRESULT;

// The numbers are repeated in the usage text and compared literally by the tests, so a changed
// value has to be changed in those places too.
constexpr int kExitOk = 0;
constexpr int kExitFalse = 1;      // S_FALSE and other success codes
constexpr int kExitFailed = 2;     // a failing HRESULT, or a library failure
constexpr int kExitNoService = 3;  // nothing answers on the socket
// Comes only from main, when the first connection fails with EACCES or EPERM. Share and Unshare
// report a refusal on stderr but take their exit code from elsewhere.
constexpr int kExitRefused = 4;    // the service runs as another user and refuses this one
constexpr int kExitUsage = 64;

// Goes to stdout with exit 0 when help is asked for, and to stderr after the reason when a command
// line is wrong. It is plain text apart from kMethods, so a method added there needs its line here
// as well.
const char* const kUsage =
    "usage: zorvanctl [--socket PATH] COMMAND [ARGS] [COMMAND [ARGS] ...]\n"
    "\n"
    "Calls on the running media sharing service, in order on one connection:\n"
    "  ContainerUpdateIDExists ID   AddContainerUpdateID ID   DeleteContainerUpdateID ID\n"
    "  SendContainerUpdateIDsEvent  SendSystemUpdateIDEvent\n"
    "  AddCallbackWnd HWND          DeleteCallbackWnd HWND\n"
    "  Exists PATH   Add PATH   Delete PATH   IsSubfolder PATH\n"
    "  SearchFolder PATH [UPDATE]   SearchPlaylist PATH [UPDATE]\n"
    "  status           says whether the service runs and whether its library takes writes\n"
    "  listen HWND [--count N] [--timeout SECONDS] [--raw FILE] [--ready FILE]\n"
    "      registers the callback window HWND and prints each folder notification it\n"
    "      receives; --raw appends each one as received (dwData, then the 1052-byte record),\n"
    "      --ready creates FILE once the window is registered\n"
    "Library (works with the service stopped too):\n"
    "  share FOLDER     stores FOLDER as a watch folder and has the service watch it\n"
    "  unshare FOLDER   stops watching FOLDER and removes it with what is stored below it\n"
    "\n"
    "Method names are matched without regard to case. Each call prints its HRESULT.\n"
    "Exit status (of the last call): 0 S_OK, 1 another success code, 2 a failure,\n"
    "3 the service is not running, 4 the service refused this user, 64 a usage error.\n";

// What a method takes from the command line, which is also what main writes into the call's frame.
// TextNumber is a text followed by a number that may be left out and then counts as 0.
enum class Args { None, Text, Number, TextNumber };

struct MethodEntry {
    const char* name;
    LocalMethod method;
    Args args;
};

// Drives the generic calls in main: a method with one of these argument shapes needs only a row
// here. The commands status, listen, share and unshare are handled by main before or beside this
// table.
const MethodEntry kMethods[] = {
    {"ContainerUpdateIDExists", LocalMethod::ContainerUpdateIDExists, Args::Text},
    {"AddContainerUpdateID", LocalMethod::AddContainerUpdateID, Args::Text},
    {"DeleteContainerUpdateID", LocalMethod::DeleteContainerUpdateID, Args::Text},
    {"SendContainerUpdateIDsEvent", LocalMethod::SendContainerUpdateIDsEvent, Args::None},
    {"SendSystemUpdateIDEvent", LocalMethod::SendSystemUpdateIDEvent, Args::None},
    {"AddCallbackWnd", LocalMethod::AddCallbackWnd, Args::Number},
    {"DeleteCallbackWnd", LocalMethod::DeleteCallbackWnd, Args::Number},
    {"Exists", LocalMethod::Exists, Args::Text},
    {"Add", LocalMethod::Add, Args::Text},
    {"Delete", LocalMethod::Delete, Args::Text},
    {"SearchFolder", LocalMethod::SearchFolder, Args::TextNumber},
    {"IsSubfolder", LocalMethod::IsSubfolder, Args::Text},
    {"SearchPlaylist", LocalMethod::SearchPlaylist, Args::TextNumber},
};

// Returns the table's own row, so main prints the method in the table's spelling: the word
// "addcallbackwnd" is answered as "AddCallbackWnd(7) = ...". The result is null for an unknown
// name.
const MethodEntry* FindMethod(const std::string& name)
{
    for (const MethodEntry& entry : kMethods)
        if (platform::win::EqualsNoCase(entry.name, name))
            return &entry;
    return nullptr;
}

// Accepts the signed and the unsigned 32-bit range, so a handle may be written either way:
// 4294967295 and 0xFFFFFFFF both give -1. Base 0 lets strtoll read a 0x prefix as hexadecimal and
// a leading 0 as octal, so "010" is 8.
std::optional<int32_t> ParseNumber(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    // strtoll reports overflow only through errno and does not clear it on success, so a value
    // left by an earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    // Text after the digits leaves end short of the terminator, so "5x" is rejected, and so is a
    // word without digits, where end stays at the start. That is what lets main tell an update
    // flag from the next command.
    if (errno != 0 || *end != 0 || value < INT32_MIN || value > UINT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

std::string HResultText(HRESULT hr)
{
    struct Name {
        HRESULT hr;
        const char* name;
    };
    static const Name kNames[] = {
        {platform::com::S_OK, "S_OK"},
        {platform::com::S_FALSE, "S_FALSE"},
        {platform::com::E_FAIL, "E_FAIL"},
        {platform::com::E_POINTER, "E_POINTER"},
        {platform::com::E_INVALIDARG, "E_INVALIDARG"},
        {platform::com::E_UNEXPECTED, "E_UNEXPECTED"},
        {platform::com::E_NOTIMPL, "E_NOTIMPL"},
        {platform::com::E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {platform::com::E_ACCESSDENIED, "E_ACCESSDENIED"},
        {RPC_E_DISCONNECTED, "RPC_E_DISCONNECTED"},
    };
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<uint32_t>(hr));
    // Names are looked up before the Win32 pattern below, because E_INVALIDARG, E_OUTOFMEMORY and
    // E_ACCESSDENIED also begin with 0x8007 and would otherwise be shown as HRESULT_FROM_WIN32.
    for (const Name& name : kNames)
        if (name.hr == hr)
            return std::string(name.name) + " (" + number + ")";
    // The upper half 0x8007 marks a wrapped Win32 error, whose code is the lower 16 bits:
    // 0x80070002 becomes "HRESULT_FROM_WIN32(2) (0x80070002)".
    if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u)
        return "HRESULT_FROM_WIN32(" + std::to_string(hr & 0xFFFF) + ") (" + number + ")";
    return number;
}

int ExitCodeOf(HRESULT hr)
{
    // Has to come first: it is a failing HRESULT too and would otherwise end as kExitFailed,
    // hiding that the service went away during the call.
    if (hr == RPC_E_DISCONNECTED)
        return kExitNoService;
    if (hr == platform::com::S_OK)
        return kExitOk;
    return platform::com::SUCCEEDED(hr) ? kExitFalse : kExitFailed;
}

// The words of the command line after the program name and the global options.
class Words {
public:
    Words(int argc, char** argv) : m_words(argv + 1, argv + argc) {}
    bool Done() const { return m_next >= m_words.size(); }
    // Peek and Take do not check for the end, so callers must have seen Done() return false.
    const std::string& Peek() const { return m_words[m_next]; }
    std::string Take() { return m_words[m_next++]; }
    // Compares exactly, with case, and moves on only when the word matches; at the end of the
    // words it returns false.
    bool TakeIf(const char* word)
    {
        if (Done() || Peek() != word)
            return false;
        ++m_next;
        return true;
    }

private:
    std::vector<std::string> m_words;
    size_t m_next = 0;
};

// Returns the exit code as well as printing, so a caller can leave with "return Usage(...)". Calls
// made earlier on the same command line have already taken effect by then.
int Usage(const std::string& why)
{
    std::fprintf(stderr, "zorvanctl: %s\n\n%s", why.c_str(), kUsage);
    return kExitUsage;
}

// Why the last Connect failed, as a sentence naming the socket.
std::string ConnectFailure(const LocalControlClient& client, const fs::path& socket)
{
    // The path shown is the one given with --socket, else the default one, else a phrase, since
    // SocketPath may have no value.
    const auto standard = SocketPath();
    const fs::path shown = !socket.empty() ? socket : standard ? *standard : fs::path("the runtime folder");
    const int error = client.ConnectError();
    // Only a permission error means that something is there and refuses us; other errors are told
    // as a service that is not running. Refused tests the same two values, and the two must agree
    // or the message and the exit code would contradict each other.
    if (error != EACCES && error != EPERM)
        return "the media sharing service is not running (nothing answers at " + shown.string() + ")";
    std::string text = "the service's socket " + shown.string() + " refused this user (uid " +
                       std::to_string(::geteuid()) + ")";
    // A known user id means the listener's credentials were read, so its owner can be named.
    // Otherwise the socket could not be reached at all, for instance behind a closed folder, and
    // the system's error text is given instead.
    if (client.ServiceUser() >= 0)
        text += ": the service listening there runs as uid " + std::to_string(client.ServiceUser());
    else
        text += std::string(": ") + std::strerror(error);
    return text + "; it answers only the user it runs as";
}

// Prints the reason itself, so the caller only has to choose an exit code, using Refused on the
// same client.
bool Connect(LocalControlClient& client, const fs::path& socket)
{
    if (client.Connect(socket))
        return true;
    std::fprintf(stderr, "zorvanctl: %s\n", ConnectFailure(client, socket).c_str());
    return false;
}

bool Refused(const LocalControlClient& client)
{
    return client.ConnectError() == EACCES || client.ConnectError() == EPERM;
}

// The hWnd and dwData values come from the notification around the record; the other fields are
// decoded from its bytes. The tests search for the start of this line, so its format matters.
void PrintNotification(const Notification& notification)
{
    FolderNotifyRecord record;
    DecodeFolderNotifyRecord(notification.data, record);
    std::printf("notification hWnd=%d dwData=%u event=%d value=%d flag=%d path=%s second=%s\n", notification.hWnd,
                notification.dwData, record.lEvent, record.lValue, record.lFlag, FolderNotifyPath(record).c_str(),
                FolderNotifySecondPath(record).c_str());
}

// listen HWND [--count N] [--timeout SECONDS] [--raw FILE] [--ready FILE]
int Listen(LocalControlClient& client, Words& words)
{
    // The command line is read to its end before anything is registered, so a usage error leaves
    // no callback window behind.
    if (words.Done())
        return Usage("listen needs a window handle");
    const auto window = ParseNumber(words.Take());
    if (!window)
        return Usage("listen needs a window handle (a number)");
    long count = -1;
    long timeoutSeconds = -1;
    std::string rawFile;
    std::string readyFile;
    // Stops at the first word that does not begin with "--" and leaves it for main: in "listen 5
    // --count 2 Exists /m" the Exists call runs after two notifications.
    while (!words.Done() && words.Peek().rfind("--", 0) == 0) {
        const std::string option = words.Take();
        if (words.Done())
            return Usage(option + " needs a value");
        const std::string value = words.Take();
        if (option == "--count" || option == "--timeout") {
            const auto number = ParseNumber(value);
            // A number above 2147483647 has wrapped to a negative one in ParseNumber and is turned
            // down here too, which keeps -1 free to mean "no limit".
            if (!number || *number < 0)
                return Usage(option + " needs a number");
            (option == "--count" ? count : timeoutSeconds) = *number;
        } else if (option == "--raw") {
            rawFile = value;
        } else if (option == "--ready") {
            readyFile = value;
        } else {
            return Usage("unknown option " + option);
        }
    }

    const HRESULT hr = client.AddCallbackWnd(*window);
    std::printf("AddCallbackWnd(%d) = %s\n", *window, HResultText(hr).c_str());
    if (hr == platform::com::S_FALSE)
        std::printf("the window is registered already; its notifications go to whoever registered it\n");
    // Output to a file or pipe is buffered, and the wait below may be long; without the flush a
    // reader would not see the registration until much later.
    std::fflush(stdout);
    if (platform::com::FAILED(hr))
        return ExitCodeOf(hr);
    std::ofstream raw;
    if (!rawFile.empty()) {
        // Opened for appending, so notifications from several runs can collect in one file.
        raw.open(rawFile, std::ios::binary | std::ios::app);
        if (!raw) {
            std::fprintf(stderr, "zorvanctl: cannot write %s\n", rawFile.c_str());
            return kExitFailed;
        }
    }
    // Made only after the registration succeeded and the raw file could be opened, so a script
    // that waits for this file can start changing folders without being too early.
    if (!readyFile.empty())
        std::ofstream(readyFile).close();

    // Without --timeout the deadline is never reached. With --timeout 0 it is already reached at
    // the first check, so nothing is waited for and the result is still kExitOk.
    const uint64_t deadline =
        timeoutSeconds < 0 ? UINT64_MAX : platform::win::GetTickCount64() + uint64_t(timeoutSeconds) * 1000;
    for (long received = 0; count < 0 || received < count;) {
        const uint64_t now = platform::win::GetTickCount64();
        if (now >= deadline)
            break;
        // Waits at most one second at a time, which keeps the 64-bit remainder within an int and
        // lets the deadline be checked again. With 400 ms left it waits 400.
        const int wait = static_cast<int>(std::min<uint64_t>(deadline - now, 1000));
        Notification notification;
        if (!client.WaitNotification(notification, wait)) {
            // A wait that brings nothing may be a plain timeout or a lost connection; only the
            // second ends the listening.
            if (!client.IsConnected()) {
                std::fprintf(stderr, "zorvanctl: the service closed the connection\n");
                return kExitNoService;
            }
            continue;
        }
        PrintNotification(notification);
        std::fflush(stdout);
        if (raw) {
            // Written lowest byte first whatever the machine's byte order: 1040 (0x410) becomes 10
            // 04 00 00 in hexadecimal. The record follows as received, and the tests read the file
            // back at these offsets.
            uint8_t dwData[4];
            for (int i = 0; i < 4; ++i)
                dwData[i] = static_cast<uint8_t>(notification.dwData >> (8 * i));
            raw.write(reinterpret_cast<const char*>(dwData), sizeof dwData);
            raw.write(reinterpret_cast<const char*>(notification.data.data()), notification.data.size());
            raw.flush();
        }
        ++received;
    }
    // Running out of time counts as success just like reaching the count, so a caller that needs a
    // certain number has to count the notifications itself.
    return kExitOk;
}

// The folder as the library stores it: its canonical path, case kept.
std::optional<std::string> FolderPathOf(const std::string& folder, bool mustExist)
{
    // The error code overload keeps a missing folder from throwing, since for Unshare that is an
    // ordinary case.
    std::error_code error;
    const fs::path canonical = fs::canonical(folder, error);
    if (!error) {
        if (mustExist && !fs::is_directory(canonical)) {
            std::fprintf(stderr, "zorvanctl: %s is not a folder\n", folder.c_str());
            return std::nullopt;
        }
        return canonical.string();
    }
    if (mustExist) {
        std::fprintf(stderr, "zorvanctl: %s: %s\n", folder.c_str(), error.message().c_str());
        return std::nullopt;
    }
    // Unshare gets here when the folder is gone from disk. The path is then tidied as text,
    // without resolving links: "/srv/x/../music/" gives "/srv/music". The trailing slash must go
    // because the stored path is compared as a string; the size check keeps "/" itself.
    std::string path = fs::absolute(folder).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Prints its own message on failure. With create set, a missing database is made, so Share works
// before the service has ever run; Unshare passes false, having nothing to remove from a library
// that does not exist.
bool OpenLibrary(CMediaLibrary& library, bool create)
{
    std::string database;
    if (!library.GetDatabasePath(database)) {
        std::fprintf(stderr, "zorvanctl: the library's settings folder cannot be made\n");
        return false;
    }
    const bool exists = fs::exists(database);
    if (!exists && !create) {
        std::fprintf(stderr, "zorvanctl: there is no library at %s\n", database.c_str());
        return false;
    }
    if (!(exists ? library.Open(database) : library.Create(database))) {
        std::fprintf(stderr, "zorvanctl: the library %s cannot be opened\n", database.c_str());
        return false;
    }
    return true;
}

std::string WatchFolderCondition(CMediaLibrary& library, const std::string& path)
{
    // Type 512 picks the watch folders, leaving out ordinary folders stored below them with a path
    // of their own. The path is escaped because an apostrophe in a folder name would end the SQL
    // string.
    return "WHERE Type=512 AND FolderPath='" + library.EscapeSQLText(path) + "' ORDER BY ID";
}

// Stores the folder first and tells the service second, so a service that cannot be reached does
// not undo the sharing. The library is closed before the service is called.
int Share(const std::string& folder, const fs::path& socket)
{
    const auto path = FolderPathOf(folder, true);
    if (!path)
        return kExitFailed;
    {
        CMediaLibrary library;
        if (!OpenLibrary(library, true))
            return kExitFailed;
        // An id of -1 means no such row. A folder stored before is not stored twice, but the
        // service is still asked to watch it.
        int32_t id = library.FindFirstID("ORVPlaylist", WatchFolderCondition(library, *path));
        if (id != -1) {
            std::printf("%s is shared already (watch folder %d)\n", path->c_str(), id);
        } else {
            // A watch folder below the root, listing everything below it from disk.
            CWatchFolderContainer entry("bnx-wf:", nullptr, fs::path(*path).filename().string(), *path, "", 0, 5, 2, "",
                                        LibraryKind::WatchFolder);
            if (platform::com::FAILED(library.AddObject(&entry, false, false))) {
                std::fprintf(stderr, "zorvanctl: the watch folder cannot be stored\n");
                return kExitFailed;
            }
            // Has to be read right after AddObject, before another insert on this library replaces
            // it.
            id = library.GetLastInsertID();
            std::printf("shared %s (watch folder %d)\n", path->c_str(), id);
        }
        library.Close();
    }
    LocalControlClient client;
    if (!client.Connect(socket)) {
        if (Refused(client))
            std::fprintf(stderr, "zorvanctl: %s\n", ConnectFailure(client, socket).c_str());
        std::printf("%s; it watches the folder once it starts\n",
                    Refused(client) ? "the service could not be told" : "the service is not running");
        // The folder is stored, which is what was asked for, so this is a success even when the
        // service refused this user.
        return kExitOk;
    }
    const HRESULT hr = client.Add(path->c_str());
    std::printf("Add(%s) = %s\n", path->c_str(), HResultText(hr).c_str());
    // Once the service is reached, its answer to Add decides the exit code: S_FALSE gives 1
    // although the folder is stored.
    return ExitCodeOf(hr);
}

int Unshare(const std::string& folder, const fs::path& socket)
{
    const auto path = FolderPathOf(folder, false);
    if (!path)
        return kExitFailed;
    LocalControlClient client;
    // The service is told first, so that it is no longer watching when the rows are removed. Its
    // answer is only printed; the exit code depends on the library alone, and the removal goes on
    // without the service.
    if (client.Connect(socket)) {
        const HRESULT hr = client.Delete(path->c_str());
        std::printf("Delete(%s) = %s\n", path->c_str(), HResultText(hr).c_str());
    } else if (Refused(client)) {
        std::fprintf(stderr, "zorvanctl: %s\n", ConnectFailure(client, socket).c_str());
    }
    CMediaLibrary library;
    if (!OpenLibrary(library, false))
        return kExitFailed;
    int removed = 0;
    // Asks again after each removal until no row with this path is left, so duplicates go too. A
    // failed removal has to return, because the same id would be found again without end.
    for (int32_t id; (id = library.FindFirstID("ORVPlaylist", WatchFolderCondition(library, *path))) != -1;) {
        library::DbLock lock;
        if (platform::com::FAILED(library.DeletePlaylistTree(id))) {
            std::fprintf(stderr, "zorvanctl: watch folder %d cannot be removed\n", id);
            return kExitFailed;
        }
        ++removed;
    }
    library.Close();
    if (removed == 0) {
        std::printf("%s is not shared\n", path->c_str());
        return kExitFalse;
    }
    std::printf("unshared %s\n", path->c_str());
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    Words words(argc, argv);
    fs::path socket;
    // Recognised only as the first word; later it would be taken for a command or an argument.
    if (words.TakeIf("--socket")) {
        if (words.Done())
            return Usage("--socket needs a path");
        socket = words.Take();
    }
    if (words.Done())
        return Usage("no command");
    // Answered before connecting, so help works with the service stopped.
    if (words.Peek() == "--help" || words.Peek() == "-h" || words.Peek() == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    // These two stand alone: they must be the first command and take exactly one folder. After
    // another command, "share" would be looked up as a method and rejected as unknown.
    if (words.Peek() == "share" || words.Peek() == "unshare") {
        const std::string command = words.Take();
        if (words.Done())
            return Usage(command + " needs a folder");
        const std::string folder = words.Take();
        if (!words.Done())
            return Usage(command + " takes one folder");
        return command == "share" ? Share(folder, socket) : Unshare(folder, socket);
    }

    // One connection serves the whole command line, since a callback window lasts only as long as
    // the connection that registered it: AddCallbackWnd 7 twice in one run gives S_OK and then
    // S_FALSE.
    LocalControlClient client;
    if (!Connect(client, socket))
        return Refused(client) ? kExitRefused : kExitNoService;
    // Overwritten by each command, so an earlier failure does not show in the exit status when a
    // later command succeeds.
    int exitCode = kExitOk;
    while (!words.Done()) {
        const std::string name = words.Take();
        if (name == "status") {
            std::string fault;
            const HRESULT hr = client.Status(&fault);
            if (hr == platform::com::S_OK)
                std::printf("the media sharing service is running; the media library takes writes\n");
            else if (hr == platform::com::S_FALSE)
                std::printf("the media sharing service is running; %s\n", fault.c_str());
            else
                std::printf("status = %s\n", HResultText(hr).c_str());
            std::fflush(stdout);
            exitCode = ExitCodeOf(hr);
            // With the connection gone the remaining words could not be carried out, so they are
            // dropped and the exit code stays kExitNoService.
            if (hr == RPC_E_DISCONNECTED)
                break;
            continue;
        }
        if (name == "listen") {
            exitCode = Listen(client, words);
            // After a usage error it is unclear where the next command begins, so the run ends.
            // After other results the following words are carried out.
            if (exitCode == kExitUsage)
                return exitCode;
            continue;
        }
        const MethodEntry* entry = FindMethod(name);
        if (!entry)
            return Usage("unknown command " + name);
        // Arguments are written in the order the method expects, the text before the number, while
        // shown collects the same values for the printed line.
        FrameWriter arguments;
        std::string shown;
        if (entry->args == Args::Text || entry->args == Args::TextNumber) {
            if (words.Done())
                return Usage(std::string(entry->name) + " needs an argument");
            shown = words.Take();
            arguments.Text(shown.c_str());
        }
        if (entry->args == Args::Number) {
            // A missing word and one that is not a number get the same message.
            const auto number = words.Done() ? std::nullopt : ParseNumber(words.Take());
            if (!number)
                return Usage(std::string(entry->name) + " needs a number");
            arguments.Int32(*number);
            shown = std::to_string(*number);
        }
        if (entry->args == Args::TextNumber) {
            // The update flag is optional: taken when the next word is a number.
            int32_t update = 0;
            // Only peeks, so a word that is not a number stays for the next round: "SearchFolder
            // /m Exists /m" searches with 0 and then calls Exists, while "SearchFolder /m 1"
            // passes 1.
            if (!words.Done())
                if (const auto number = ParseNumber(words.Peek())) {
                    update = *number;
                    words.Take();
                }
            arguments.Int32(update);
            shown += ", " + std::to_string(update);
        }
        const HRESULT hr = client.Call(entry->method, arguments);
        std::printf("%s(%s) = %s\n", entry->name, shown.c_str(), HResultText(hr).c_str());
        std::fflush(stdout);
        exitCode = ExitCodeOf(hr);
        if (hr == RPC_E_DISCONNECTED)
            break;
    }
    return exitCode;
}
