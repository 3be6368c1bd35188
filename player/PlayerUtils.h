#pragma once
// Small functions the player's windows share: window geometry (snapping, docking, the virtual
// screen, fitting, popup positions), paths, the skin font and text helpers. All run on the
// user-interface thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QPoint>
#include <QRect>

class QObject;
class QWidget;

namespace platform::win {
class ShellFolder;
struct ItemIdList;
} // namespace platform::win

// Moves `moved` against an edge of `reference` when that edge is within 11 pixels and the two
// overlap along it; true when it moved. Pairs are tried in a fixed order and only the first
// near pair counts.
bool SnapWindow(QWidget* reference, QWidget* moved);
// The same test on plain rectangles; `moved` is updated when it snaps.
bool SnapRect(const QRect& reference, QRect& moved);
// True when an edge of `second` lies within 6 pixels of the facing edge of `first`, with `first`
// taken at `position` when its x is not 0.
bool IsWindowDocked(QWidget* first, QWidget* second, QPoint position = QPoint(0, 0));
bool IsRectDocked(QRect first, const QRect& second, QPoint position = QPoint(0, 0));
// The union of every screen, always containing (0, 0); cached after the first call.
QRect GetVirtualScreenRect();
void ResetVirtualScreenRect();   // tests change screens
// Fits an image into a box keeping its aspect; the results are the placed rectangle.
void FitToAspect(int boxWidth, int boxHeight, int imageWidth, int imageHeight, int* left, int* top, int& width,
                 int& height);
// The screen point of a skin object's bottom-left corner on a skinned window.
QPoint GetSkinButtonScreenPos(QWidget* window, const std::string& objectName);
char DriveLetterFromMask(uint32_t unitMask);
// Restores, raises and activates the window.
void BringWindowToFront(QWidget* window);
// Raises every visible dialog of the program above the windows just raised: without a window
// manager nothing keeps a dialog above its parent, and the player raises its own windows
// together whenever one of them is activated (a dialog opening is one such moment).
void KeepDialogsOnTop();
// Without a window manager a click (or a closing pop-up menu) can give the keyboard to a window
// that a modal dialog blocks, where every key is dropped: the dialog takes the keyboard back.
// Installed once, for the life of context.
void KeepModalDialogActive(QObject* context);
// True when the file has one of the attribute bits (read-only 0x1, hidden 0x2 for dot names,
// system 0x4 never, folder 0x10); a path that cannot be read has every bit.
bool HasFileAttribute(const std::filesystem::path& path, uint32_t mask);
// 0 for ".ifo" and ".bup" files (any case), 1 otherwise.
int IsNotDVDFile(const std::string& path);
// "hh:mm:ss" of a time in 100-ns units; hours are not limited.
std::string FormatTime(int64_t time100ns);
// Makes the folder and its missing parents; true when it exists afterwards.
bool CreateDirectories(const std::string& path);
// The text for a playback error code; empty for codes without one.
std::string GetErrorMessageText(int code);
// The text of a graph result code as a message shows it: at most 159 bytes, without a trailing
// line break; string 133 when the code has no text.
std::string GetDirectShowErrorText(int32_t hr);
// The display name of a shell item for the flags (platform/win/Shell.h SHGDN_*), copied into
// `buffer` from whichever form the shell answered; false when the call fails or the form is
// unknown (`buffer` is then left alone).
bool GetShellDisplayName(const platform::win::ShellFolder* folder, const platform::win::ItemIdList* item,
                         uint32_t flags, std::string& buffer);
namespace player {
// The language's name in the user's language with its country, "English (United States)" for
// 0x0409; empty when the system has no name for the locale id. (The engine has a function of
// the same name that answers English names only; the namespace keeps the two apart.)
std::string GetLanguageName(uint32_t lcid);
} // namespace player
// The optical drive behind a disc path: the device mounted at the longest mount point of
// `mountInfo` (a mountinfo table) that holds the path, when it is an optical drive (/dev/sr*);
// else the first "sr" device of `devices`; empty when there is none.
std::string DiscDeviceFor(const std::string& discPath, const std::string& mountInfo = "/proc/self/mountinfo",
                          const std::string& devices = "/dev");
// Opens the tray of the drive (opened without waiting for a medium); false when there is no
// device or it refuses.
bool EjectDisc(const std::string& device);
// The program's folder with a trailing "/".
std::string GetProgramFolder();
// The network media browser beside the player; empty when the folder is unknown.
std::string GetBrowserPath();
// Registers "ZorvanMediaPlayer.ttf" of the program folder with the application's fonts; the
// family it added, empty on failure (which is otherwise ignored).
std::string InstallSkinFont();
// A file name for a download of the URL: the scheme's seven characters dropped, the characters
// . ; : = < > " | / \ ? % removed, long names cut to their first 16 and last 32 characters.
std::string MakeDownloadFileName(const std::string& url);
bool IsValidYear(int year);

// ---- network items -------------------------------------------------------------------------
// These block the calling thread on the network (within the header query's limits: connect
// 10 s, 15 s in all), so they run on the resolving thread or the download worker, never on the
// user-interface thread. GetTempDownloadFolder is safe on any thread.

// A time of a response header, in UTC, as the system-time record keeps it; all 0 when absent.
struct HttpTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
bool IsValidYear(const HttpTime& time);
HttpTime ToHttpTime(std::chrono::sys_seconds time);
std::chrono::sys_seconds FromHttpTime(const HttpTime& time);

// The response headers of an http URL: Date, Last-Modified, Content-Length and Content-Type.
// The constructor asks the server at once (a HEAD request); fields the answer does not carry,
// or an answer that fails or is not 2xx, leave them 0 or empty.
class HttpResourceInfo {
public:
    // `abort`, raised by another thread, ends the query early (it then fails).
    explicit HttpResourceInfo(std::string url, const std::atomic<bool>* abort = nullptr);
    bool Query();
    std::string GetContentType() const { return m_contentType; }

    // True when the last query had a 2xx answer.
    bool Answered() const { return m_answered; }
    const std::string& GetUrl() const { return m_url; }
    const HttpTime& GetDate() const { return m_date; }
    const HttpTime& GetLastModified() const { return m_lastModified; }
    uint64_t GetContentLength() const { return m_contentLength; }

private:
    std::string m_url;
    HttpTime m_date;
    HttpTime m_lastModified;
    uint64_t m_contentLength = 0;
    std::string m_contentType;
    bool m_answered = false;
    const std::atomic<bool>* m_abort = nullptr;
};

// The Content-Type without its parameters ("; charset=...") and surrounding blanks.
std::string BareContentType(const std::string& contentType);

// The user's own download folder, <Temp>/zorvan-<uid>/Temporary_Dlna_Files/ (mode 0700, with
// the trailing "/"); made on the first call and kept for the process. Empty when it cannot be
// made or is not a folder of this user.
std::string GetTempDownloadFolder();
// The local copy of a network item in `folder`: MakeDownloadFileName of the URL ("item" when
// that is empty), "-", the first 8 hex digits of a hash of the whole URL (so URLs that differ
// only in removed characters get files of their own), and the MIME table's extension of the
// content type. The name never holds a "/" and always lies directly inside the folder.
std::string MakeLocalDownloadPath(const std::string& folder, const std::string& url, const std::string& contentType);
// True when the cached copy at `path` must be fetched again; a copy that is out of date, or that
// cannot be read, is deleted first. Fresh: the copy's modification time (set from Last-Modified
// when it was brought in) equals Last-Modified to the minute in UTC; without Last-Modified, its
// size equals Content-Length, or the length is unknown.
bool NeedsDownload(const std::string& path, const HttpResourceInfo& info);

namespace bnx {
class CEngineFactory;
class CSrcFile;
}
// Probes a media file through the engine factory: null when the path is a DVD's .ifo/.bup file
// (unless it holds "|"), not a regular file, not recognised or without a duration; else the
// probed file, which the caller owns. Any thread may call the form with a factory.
std::unique_ptr<bnx::CSrcFile> ProbeMediaFile(const std::string& path, bnx::CEngineFactory* factory);
// The same after making the engine ready (COvPlayerApp::LoadEngine); user-interface thread only.
std::unique_ptr<bnx::CSrcFile> ProbeMediaFile(const std::string& path);
// Runs work on a worker thread while the calling (UI) thread keeps painting and running its
// timers and posted calls (user input waits until the work ends): the way to open and read a
// user's file, which may be a slow disc or a network folder, without freezing the windows.
// True when the work ended within limit. The work must own (or share) everything it touches:
// when the limit passes it is let go and may still end later.
bool RunOnWorker(std::function<void()> work, std::chrono::milliseconds limit);
