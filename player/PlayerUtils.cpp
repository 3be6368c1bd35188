/*
 * Helpers shared by the player's windows and its playback code: window snapping and docking,
 * stacking of dialogs, time and error texts, disc drives, program paths, and the local copies of
 * network media. For such a copy, HttpResourceInfo asks the server for date, length and type,
 * GetTempDownloadFolder supplies the folder, MakeLocalDownloadPath names the file, and
 * NeedsDownload decides whether an existing copy still serves. ProbeMediaFile opens media with the
 * engine and RunOnWorker keeps the window painting during slow work. Failure is mostly reported as
 * an empty string, false or null rather than by an exception.
 */
#include "player/PlayerUtils.h"

#include "engine/factory/EngineFactory.h"
#include "engine/model/SrcFile.h"
#include "foundation/log/LogClient.h"
#include "platform/dshow/ErrorText.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/Resources.h"
#include "platform/ui/SkinKit.h"
#include "platform/ui/VolumeWatch.h"
#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"
#include "platform/win/Locale.h"
#include "platform/win/Shell.h"
#include "player/MimeTypeMap.h"
#include "player/OvPlayerApp.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QWidget>

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

namespace {
// Cached across calls, so ResetVirtualScreenRect must run after the screens change or the old area
// stays in use.
QRect g_virtualScreen;   // empty until computed
}

// Moves `m` so that its edge touches the facing edge of `r` when the two are at most 11 pixels
// apart. With r's left edge at 100 and m spanning 5 to 95, the gap is 5 and m moves to 10, ending
// at 100. The first near pair of edges decides: if the rectangles do not overlap along that edge,
// the answer is false and no other pair is tried.
bool SnapRect(const QRect& r, QRect& m)
{
    // Edges as Windows rectangles give them: right and bottom are exclusive.
    int rl = r.left(), rt = r.top(), rr = r.left() + r.width(), rb = r.top() + r.height();
    int ml = m.left(), mt = m.top(), mr = m.left() + m.width(), mb = m.top() + m.height();
    auto near = [](int a, int b) { return a - b >= -11 && a - b <= 11; };
    // Each band takes m's extent on the snapping axis and r's on the other, so it meets `m` just
    // when the two overlap along the shared edge. The corners given to QRect are inclusive, hence
    // the -1 on exclusive edges.
    auto meets = [&](QRect band) { return band.intersects(m); };
    if (near(rl, mr)) {
        if (!meets(QRect(QPoint(ml, rt), QPoint(mr - 1, rb - 1))))
            return false;
        m.moveLeft(rl - m.width());
        return true;
    }
    if (near(rr, ml)) {
        if (!meets(QRect(QPoint(ml, rt), QPoint(mr - 1, rb - 1))))
            return false;
        m.moveLeft(rr);
        return true;
    }
    if (near(rt, mb)) {
        if (!meets(QRect(QPoint(rl, mt), QPoint(rr - 1, mb - 1))))
            return false;
        m.moveTop(rt - m.height());
        return true;
    }
    if (near(rb, mt)) {
        if (!meets(QRect(QPoint(rl, mt), QPoint(rr - 1, mb - 1))))
            return false;
        m.moveTop(rb);
        return true;
    }
    return false;
}

bool SnapWindow(QWidget* reference, QWidget* moved)
{
    if (!reference || !moved)
        return false;
    // The frame's geometry is used because move() also places the frame; with the client area the
    // title bar and borders would shift the result.
    QRect m = moved->frameGeometry();
    if (!SnapRect(reference->frameGeometry(), m))
        return false;
    moved->move(m.topLeft());
    return true;
}

bool IsRectDocked(QRect a, const QRect& b, QPoint position)
{
    if (position.x() != 0)
        a.moveTopLeft(position);
    int al = a.left(), at = a.top(), ar = a.left() + a.width(), ab = a.top() + a.height();
    int bl = b.left(), bt = b.top(), br = b.left() + b.width(), bb = b.top() + b.height();
    // Strict on both sides: edges up to 6 pixels apart count as docked, 7 do not. Only the
    // distance of facing edges is compared, not whether the rectangles overlap along them.
    auto within = [](int edge, int v) { return edge - 7 < v && v < edge + 7; };
    return within(al, br) || within(at, bb) || within(ar, bl) || within(ab, bt);
}

bool IsWindowDocked(QWidget* first, QWidget* second, QPoint position)
{
    if (!first || !second)
        return false;
    return IsRectDocked(first->frameGeometry(), second->frameGeometry(), position);
}

QRect GetVirtualScreenRect()
{
    if (g_virtualScreen.isEmpty()) {
        // Starting from one pixel at the origin keeps the result from being empty, even without
        // screens; an empty one would be computed again at every call.
        QRect r(0, 0, 1, 1);
        for (QScreen* screen : QGuiApplication::screens())
            r = r.united(screen->geometry());
        g_virtualScreen = r;
    }
    return g_virtualScreen;
}

void ResetVirtualScreenRect() { g_virtualScreen = QRect(); }

// Fits the image into the box with its proportions kept and centres it on the axis with room left.
// An 800x600 box and a 1920x1080 image give h = 450, so the picture is 800x450 with top 75. A
// 1920x1080 box and a 640x480 image give h = 1440, too tall, so the height is 1080, the width 1440
// and left 240.
void FitToAspect(int boxWidth, int boxHeight, int imageWidth, int imageHeight, int* left, int* top, int& width,
                 int& height)
{
    // The product is formed in 64 bits, so large sizes do not overflow before the division. A zero
    // divisor gives -1, which would pass the height test below; that is why the image width is
    // tested too.
    auto mulDiv = [](int64_t a, int64_t b, int64_t c) -> int { return c == 0 ? -1 : int(a * b / c); };
    int h = mulDiv(boxWidth, imageHeight, imageWidth);
    if (imageWidth != 0 && h < boxHeight) {
        width = boxWidth;
        height = h;
        if (left)
            *left = 0;
        if (top)
            *top = (boxHeight - height) / 2;
    } else {
        height = boxHeight;
        // An image without a height fills the box's whole width instead of using the -1.
        width = imageHeight == 0 ? boxWidth : mulDiv(boxHeight, imageWidth, imageHeight);
        if (top)
            *top = 0;
        if (left)
            *left = (boxWidth - width) / 2;
    }
}

// Gives the point just under the button's lower left corner, in screen coordinates. If the skin
// has no such object the window's own position is returned, and without a window the point is (0,
// 0).
QPoint GetSkinButtonScreenPos(QWidget* window, const std::string& objectName)
{
    auto rect = platform::ui::SkinKit::ObjectRect(objectName);
    if (!window || !rect)
        return window ? window->pos() : QPoint();
    QPoint origin = window->mapToGlobal(QPoint(0, 0));
    return QPoint(origin.x() + rect->left(), origin.y() + rect->top() + rect->height());
}

// The lowest set bit wins: mask 0x0C has bits 2 and 3 set and gives 'C'.
char DriveLetterFromMask(uint32_t unitMask)
{
    int i = 0;
    for (; i < 26; ++i)
        if (unitMask & (1u << i))
            break;
    return char('A' + i);
}

void BringWindowToFront(QWidget* window)
{
    if (!window)
        return;
    if (window->isMinimized())
        window->showNormal();
    window->show();
    window->raise();
    // Must follow raise(), which may have put this window above open dialogs.
    KeepDialogsOnTop();
    window->activateWindow();
    window->update();
}

void KeepDialogsOnTop()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && !window->isMinimized() && window->windowType() == Qt::Dialog)
            window->raise();
    }
    // A modal dialog goes last: what it blocks must never cover it.
    if (QWidget* modal = QApplication::activeModalWidget())
        modal->raise();
}

// Installs a watcher that hands the focus back to the modal dialog when a window it blocks takes
// it. The connection lasts as long as `context`; each call adds another one, so once per context
// is enough.
void KeepModalDialogActive(QObject* context)
{
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, context, [](QWindow* now) {
        QWidget* modal = QApplication::activeModalWidget();
        // A null window means that the focus left the application altogether; the dialog does not
        // pull it back from another program.
        if (!now || !modal || !modal->windowHandle() || now == modal->windowHandle())
            return;
        // Pop-ups (a completer's list, a combo box's) and the dialog's own dialogs keep the focus.
        if (now->type() == Qt::Popup || now->type() == Qt::ToolTip)
            return;
        // Walks up the chain of owners, so a dialog opened by a dialog of the modal one is
        // accepted as well.
        for (QWindow* w = now->transientParent(); w; w = w->transientParent())
            if (w == modal->windowHandle())
                return;
        // The window that took the focus is one the dialog blocks: what is typed would be lost.
        modal->raise();
        modal->activateWindow();
    });
}

// Builds Windows-style attribute bits from the file: 0x1 when this process cannot write it, 0x2
// for a name starting with a dot, 0x10 for a folder. True if one bit of the mask is set. A path
// that cannot be examined also gives true, whatever the mask.
bool HasFileAttribute(const std::filesystem::path& path, uint32_t mask)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return true;
    uint32_t attributes = 0;
    if (::access(path.c_str(), W_OK) != 0)
        attributes |= 0x1;
    std::string name = path.filename().string();
    if (!name.empty() && name[0] == '.')
        attributes |= 0x2;
    if (S_ISDIR(st.st_mode))
        attributes |= 0x10;
    return (attributes & mask) != 0;
}

// Mind the inverted sense: 0 means a DVD information file, 1 anything else. The case of the
// extension is ignored, so "VIDEO_TS.IFO" gives 0.
int IsNotDVDFile(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    if (ext.size() > 255)
        return 1;
    for (char& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".ifo" || ext == ".bup" ? 0 : 1;
}

std::string FormatTime(int64_t time100ns)
{
    // 64-bit all the way: 32-bit seconds wrapped after 68 years of 100-ns units... and sooner
    // for negative or corrupt durations.
    int64_t seconds = time100ns / 10 / 1000000;
    bool negative = seconds < 0;
    // Adding 1 before negating and again afterwards keeps the negation within range even for the
    // lowest 64-bit value.
    uint64_t s = negative ? uint64_t(-(seconds + 1)) + 1 : uint64_t(seconds);
    char buf[64];
    // Hours are not wrapped into days and may take more than two digits. 37230000000 units are
    // 3723 seconds and print as "01:02:03".
    snprintf(buf, sizeof buf, "%s%02llu:%02llu:%02llu", negative ? "-" : "", (unsigned long long)(s / 3600),
             (unsigned long long)(s / 60 % 60), (unsigned long long)(s % 60));
    return buf;
}

bool CreateDirectories(const std::string& path)
{
    if (path.empty())
        return false;
    return platform::win::CreateFolder(path);
}

// Maps a player error code to its string resource, so code 5 loads string 166; a code outside the
// table gives an empty text.
std::string GetErrorMessageText(int code)
{
    static const std::pair<int, uint32_t> kTexts[] = {{1, 133}, {3, 173}, {5, 166}, {6, 167}, {7, 168}, {9, 170}, {10, 171}};
    for (const auto& [c, id] : kTexts)
        if (c == code)
            return platform::ui::Resources::LoadString(id);
    return "";
}

std::string GetDirectShowErrorText(int32_t hr)
{
    // A message box line holds 160 characters with the terminator; cut on a UTF-8 boundary.
    constexpr size_t kMax = 159;
    std::string text = platform::dshow::AMGetErrorText(hr);
    if (text.size() > kMax) {
        size_t cut = kMax;
        // Steps back while the first byte to be dropped continues a character. If a two-byte
        // character occupies bytes 158 and 159, the cut moves to 158 and the whole character goes.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    // Texts of system messages end with a line break; a lone "\n" is cut alone, never a
    // character before it.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
    }
    if (text.empty())
        return platform::ui::Resources::LoadString(133);
    return text;
}

// Copies the name out of whichever of the three forms the folder answered in. `buffer` is written
// only when the result is true.
bool GetShellDisplayName(const platform::win::ShellFolder* folder, const platform::win::ItemIdList* item,
                         uint32_t flags, std::string& buffer)
{
    using namespace platform::win;
    if (!folder || !item)
        return false;
    StrRet name;
    if (folder->GetDisplayNameOf(*item, flags, name) < 0)
        return false;
    switch (name.uType) {
    case STRRET_WSTR:
        buffer = Utf16ToUtf8(name.wide);
        return true;
    case STRRET_OFFSET:
        // The offset points into the item's own name; one equal to its size is accepted and yields
        // an empty text.
        if (name.offset > item->name.size())
            return false;
        buffer = item->name.substr(name.offset);   // the ANSI code page is UTF-8
        return true;
    case STRRET_CSTR:
        buffer = name.cstr;
        return true;
    default:
        return false;
    }
}

namespace player {
std::string GetLanguageName(uint32_t lcid)
{
    // Asked twice, as the system wants: first the size, then the text into a buffer of it.
    const int size = platform::win::GetLocaleInfo(lcid, platform::win::LOCALE_SLANGUAGE, nullptr, 0);
    if (size <= 0)
        return "";
    std::string name(static_cast<size_t>(size), '\0');
    if (platform::win::GetLocaleInfo(lcid, platform::win::LOCALE_SLANGUAGE, name.data(), size) <= 0)
        return "";
    // Drops the terminator that the system's size includes, so the string's length is that of the
    // visible text.
    name.resize(name.find('\0'));
    return name;
}
} // namespace player

// Finds the device holding `discPath` by looking for the deepest mount point above it in the mount
// table. If that is not an optical drive, or the path is empty, the first "sr" device in the
// folder `devices` is taken; empty when there is none.
std::string DiscDeviceFor(const std::string& discPath, const std::string& mountInfo, const std::string& devices)
{
    std::string best, bestPoint;
    std::error_code ec;
    const std::string disc = discPath.empty() ? std::string()
                                              : std::filesystem::weakly_canonical(std::filesystem::absolute(discPath, ec), ec).string();
    std::ifstream table(mountInfo);
    std::string line;
    while (!disc.empty() && std::getline(table, line)) {
        // "id parent major:minor root mount-point options [optional...] - type source options"
        std::istringstream in(line);
        std::string field, point;
        // The mount point is the fifth field. The number of optional fields after it varies, so
        // the type and source are read from behind the " - " separator instead of by position.
        for (int i = 0; i < 5 && in >> field; ++i)
            if (i == 4)
                point = field;
        const size_t dash = line.find(" - ");
        if (point.empty() || dash == std::string::npos)
            continue;
        const auto points = platform::ui::VolumeWatch::ParseMountInfo(line + "\n");
        if (points.size() == 1)
            point = *points.begin();
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        // For a disc at /media/dvd both "/" and "/media/dvd" match, and the longer one wins.
        // Between equal points the later line wins, as a later mount covers an earlier one.
        if (!platform::ui::IsOnMountPoint(disc, point) || point.size() < bestPoint.size())
            continue;
        best = source;
        bestPoint = point;
    }
    // Only an optical drive is asked to open its tray: a folder on a hard disk or in memory
    // has no drive of its own.
    if (best.rfind("/dev/sr", 0) == 0)
        return best;
    std::vector<std::string> drives;
    for (const auto& entry : std::filesystem::directory_iterator(devices, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 2 && name.rfind("sr", 0) == 0 && std::isdigit(static_cast<unsigned char>(name[2])))
            drives.push_back(entry.path().string());
    }
    // The directory's order is unspecified; sorting makes the choice repeatable, with sr0 before
    // sr1.
    std::sort(drives.begin(), drives.end());
    return drives.empty() ? std::string() : drives.front();
}

bool EjectDisc(const std::string& device)
{
    if (device.empty())
        return false;
    // Without O_NONBLOCK the open waits for a medium, and an empty drive refuses it.
    const int fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::ioctl(fd, CDROMEJECT, 0) == 0;
    ::close(fd);
    return done;
}

// The result ends in a slash, so callers append a file name directly. The working directory stands
// in when the program's folder is unknown, and empty means neither could be found.
std::string GetProgramFolder()
{
    std::filesystem::path folder = platform::win::ProgramFolder();
    if (folder.empty()) {
        std::error_code ec;
        folder = std::filesystem::current_path(ec);
        if (ec)
            return "";
    }
    std::string s = folder.string();
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

std::string GetBrowserPath()
{
    std::string folder = GetProgramFolder();
    return folder.empty() ? std::string() : folder + "Lanbrowse";
}

// Registers the font file beside the program and returns the family name that Qt gives it, for use
// in later font requests. Needs the application object to exist; empty when the file cannot be
// loaded.
std::string InstallSkinFont()
{
    int id = QFontDatabase::addApplicationFont(QString::fromStdString(GetProgramFolder() + "ZorvanMediaPlayer.ttf"));
    if (id < 0)
        return "";
    QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? std::string() : families.first().toStdString();
}

std::string MakeDownloadFileName(const std::string& url)
{
    std::string rest = url.size() > 7 ? url.substr(7) : std::string();
    std::string name;
    for (char c : rest)
        if (std::string_view(".;:=<>\"|/\\?%").find(c) == std::string_view::npos)
            name += c;
    // Keeps 16 bytes from the start and 32 from the end, 48 together: the end usually tells items
    // of one server apart.
    if (name.size() > 48)
        name = name.substr(0, 16) + name.substr(name.size() - 32);
    return name;
}

// Both bounds are exclusive: 1001 to 2999 pass.
bool IsValidYear(int year) { return year > 1000 && year < 3000; }

bool IsValidYear(const HttpTime& time) { return IsValidYear(time.year); }

HttpTime ToHttpTime(std::chrono::sys_seconds time)
{
    using namespace std::chrono;
    // floor, not a cast, which rounds towards zero: one second before 1970 must become 23:59:59 on
    // 31 December 1969 and not a negative clock time.
    const sys_days midnight = floor<days>(time);
    const year_month_day date(midnight);
    const hh_mm_ss<seconds> clock(time - midnight);
    HttpTime result;
    result.year = int(date.year());
    result.month = int(unsigned(date.month()));
    result.day = int(unsigned(date.day()));
    result.hour = int(clock.hours().count());
    result.minute = int(clock.minutes().count());
    result.second = int(clock.seconds().count());
    return result;
}

std::chrono::sys_seconds FromHttpTime(const HttpTime& time)
{
    using namespace std::chrono;
    const year_month_day date{year{time.year}, month{unsigned(time.month)}, day{unsigned(time.day)}};
    return sys_days(date) + hours(time.hour) + minutes(time.minute) + seconds(time.second);
}

// The request is made right here, so construction blocks until the server answers, fails or
// `abort` stops it. Only the pointer to the flag is kept, so the flag must outlive the query.
HttpResourceInfo::HttpResourceInfo(std::string url, const std::atomic<bool>* abort)
    : m_url(std::move(url)), m_abort(abort)
{
    Query();
}

bool HttpResourceInfo::Query()
{
    platform::net::HttpResourceFacts facts;
    const long result = platform::net::QueryHttpResource(m_url, facts, {}, m_abort);
    // Returns before any field is written, so a failed query leaves the object's values as they
    // were.
    if (result != platform::net::ERROR_SUCCESS) {
        g_log.PrintA(3, 0, "HttpResourceInfo::Query: %s failed (%ld, status %ld)\n", m_url.c_str(), result, facts.status);
        return false;
    }
    if (facts.date)
        m_date = ToHttpTime(*facts.date);
    if (facts.lastModified)
        m_lastModified = ToHttpTime(*facts.lastModified);
    // 0 stands for a length the server did not give; NeedsDownload then accepts a copy of any
    // size.
    m_contentLength = facts.contentLength.value_or(0);
    m_contentType = facts.contentType;
    m_answered = true;
    return true;
}

// Cuts the parameters and the blanks around the type: " text/html ; charset=utf-8" becomes
// "text/html". Without a semicolon the whole text is kept.
std::string BareContentType(const std::string& contentType)
{
    std::string_view type = contentType;
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    return std::string(type);
}

std::string GetTempDownloadFolder()
{
    // Made again whenever it is missing: a folder that a cleaner of temporary files removed
    // while the player ran left every later item unplayable until the next start.
    const std::optional<std::filesystem::path> user = platform::net::UserTempFolder();
    if (!user)
        return std::string();
    const std::filesystem::path path = *user / "Temporary_Dlna_Files";
    // A folder left by an earlier call or run is fine, so EEXIST goes on to the checks below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    // lstat examines the entry itself, so a symbolic link of this name is refused, as is a folder
    // owned by another user. Access for group and others is then taken away if there was any.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return std::string();
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return std::string();
    return path.string() + "/";
}

// The same URL and content type lead to the same path each time, which is how NeedsDownload can
// find an earlier copy. `folder` must end in a slash, as GetTempDownloadFolder returns it.
std::string MakeLocalDownloadPath(const std::string& folder, const std::string& url, const std::string& contentType)
{
    std::string name = MakeDownloadFileName(url);
    if (name.empty())
        name = "item";   // "http://" alone would otherwise name the folder itself
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '_';
    // FNV-1a over the whole URL: two URLs that the name rule makes equal still differ here.
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : url) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    const std::string extension = LookupMimeExtension(BareContentType(contentType));
    // Only the first 8 of the 16 hex digits go into the name, which keeps it short.
    return folder + name + "-" + std::string(hex, 8) + extension;
}

// True when the item must be fetched. Except where no entry was found, the old one is unlinked
// first, so the download starts on a free name; false leaves the copy untouched.
bool NeedsDownload(const std::string& path, const HttpResourceInfo& info)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return true;
    const auto drop = [&] {
        ::unlink(path.c_str());
        return true;
    };
    // Anything but a regular file that can be opened for reading counts as no usable copy. The
    // descriptor serves only as this test.
    const int fd = S_ISREG(st.st_mode) ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0)
        return drop();
    ::close(fd);
    const HttpTime& modified = info.GetLastModified();
    if (IsValidYear(modified)) {
        const HttpTime copy = ToHttpTime(std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)));
        // Compares down to the minute and leaves out seconds: 10:15:02 and 10:15:59 match. This
        // relies on the copy's modification time having been set to the server's date. With a
        // valid date the length is not compared.
        if (copy.day == modified.day && copy.month == modified.month && copy.year == modified.year &&
            copy.hour == modified.hour && copy.minute == modified.minute)
            return false;
        return drop();
    }
    if (info.GetContentLength() == 0 || uint64_t(st.st_size) == info.GetContentLength())
        return false;
    return drop();
}

std::unique_ptr<bnx::CSrcFile> ProbeMediaFile(const std::string& path, bnx::CEngineFactory* factory)
{
    if (!factory)
        return nullptr;
    // A path containing '|' is not a plain file name, so the file checks are skipped and the
    // engine alone judges it.
    if (path.find('|') == std::string::npos) {
        if (IsNotDVDFile(path) == 0)
            return nullptr;
        // Regular files only: a FIFO or device named like media would block the probe.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return nullptr;
    }
    auto file = std::make_unique<bnx::CSrcFile>();
    // A file that opens but reports no duration is treated as not playable.
    if (factory->ProbeFile(path, file.get()) < 0 || file->GetDuration() == 0)
        return nullptr;
    return file;
}

// Runs `work` on its own thread and handles events here until it ends or `limit` passes. After
// false the work still runs, so it must own whatever it uses and not refer to the caller's locals.
// An exception leaving `work` would end the program.
bool RunOnWorker(std::function<void()> work, std::chrono::milliseconds limit)
{
    // Shared by both sides, because a worker that outlasts the limit still writes the flag after
    // this function has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([work = std::move(work), done] {
        work();
        *done = true;
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < deadline) {
        // Painting and timers go on while clicks and keys wait in the queue. Handlers can
        // therefore run in the middle of the caller's code.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (!*done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *done;
}

// Loads the engine if needed and probes with it; null also when the engine cannot be loaded.
std::unique_ptr<bnx::CSrcFile> ProbeMediaFile(const std::string& path)
{
    if (!theApp.LoadEngine())
        return nullptr;
    return ProbeMediaFile(path, theApp.GetEngine());
}
