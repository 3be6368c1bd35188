// The module configuration shared by the MPEG writing filters, and the user's temporary folder
// in which they keep short-lived files (MpegFilters.h).
#include "platform/dshow/ffmpeg/MpegFilters.h"
#include "platform/win/Folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::dshow::ffmpeg {

using platform::com::VARIANT;

bool CModuleParams::GuidLess::operator()(const GUID& a, const GUID& b) const
{
    // Byte order of the GUID, not the order of its printed form; the maps need only a consistent
    // strict ordering.
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
}

CModuleParams::CModuleParams(IUnknown* owner, std::vector<Known> known)
    : CUnknown("module configuration", owner), m_known(std::move(known))
{
}

const CModuleParams::Known* CModuleParams::Find(const GUID& id) const
{
    // No lock is needed here: m_known is filled by the constructor and only read afterwards.
    for (const Known& k : m_known)
        if (k.id == id)
            return &k;
    return nullptr;
}

void CModuleParams::SetCheck(const GUID& id, bool (*accept)(const VARIANT&))
{
    std::lock_guard lock(m_mutex);
    m_checks[id] = accept;
}

HRESULT CModuleParams::SetValue(const GUID* parameter, const VARIANT* value)
{
    if (!parameter || !value)
        return E_POINTER;
    const Known* known = Find(*parameter);
    if (!known || value->vt != known->vt)
        return E_INVALIDARG;
    std::lock_guard lock(m_mutex);
    // The check runs with m_mutex held, so it must not call back into this object: the mutex is
    // not recursive.
    auto check = m_checks.find(*parameter);
    if (check != m_checks.end() && !check->second(*value))
        return E_INVALIDARG;
    // Only the type and the two numeric fields are carried over; a value kept in any other field
    // would be lost.
    VARIANT kept;
    kept.vt = value->vt;
    kept.lVal = value->lVal;
    kept.dblVal = value->dblVal;
    m_pending[*parameter] = kept;
    return S_OK;
}

HRESULT CModuleParams::GetValue(const GUID* parameter, VARIANT* value)
{
    if (!parameter || !value)
        return E_POINTER;
    std::lock_guard lock(m_mutex);
    // Pending comes first, so a caller reads back what it has just set, while Int and Double still
    // give the committed value until CommitChanges.
    for (const auto* map : {&m_pending, &m_committed}) {
        auto it = map->find(*parameter);
        if (it != map->end()) {
            *value = it->second;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

HRESULT CModuleParams::CommitChanges(VARIANT*)
{
    std::lock_guard lock(m_mutex);
    // This merges: a committed parameter with no pending value keeps the one it has.
    for (auto& [key, value] : m_pending)
        m_committed[key] = value;
    m_pending.clear();
    return S_OK;
}

std::optional<LONG> CModuleParams::Int(const GUID& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_committed.find(id);
    // A VT_R8 value gives nullopt, not a truncated number; Double, by contrast, widens an integer,
    // so 5 reads as 5.0.
    if (it == m_committed.end() || it->second.vt == platform::com::VT_R8)
        return std::nullopt;
    return it->second.lVal;
}

std::optional<double> CModuleParams::Double(const GUID& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_committed.find(id);
    if (it == m_committed.end())
        return std::nullopt;
    return it->second.vt == platform::com::VT_R8 ? it->second.dblVal : double(it->second.lVal);
}

std::optional<std::filesystem::path> UserTempFolder()
{
    const std::filesystem::path base = platform::win::GetFolder(platform::win::Folder::Temp);
    if (!platform::win::CreateFolder(base))
        return std::nullopt;
    const std::filesystem::path folder = base / ("zorvan-" + std::to_string(::getuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat st {};
    // EEXIST above says only that the name is taken. lstat does not follow a symbolic link, so a
    // link fails the directory test even when it points to a directory.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return std::nullopt;
    // An existing folder may be open to others: 0755 & 077 is 055, so it is narrowed to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path> MakeUserTempFile(const std::string& prefix, const std::string& suffix)
{
    const auto folder = UserTempFolder();
    if (!folder)
        return std::nullopt;
    // mkstemps replaces the six X in place, so name holds the final path afterwards; it finds them
    // by the suffix length, 4 for ".log".
    std::string name = (*folder / prefix).string() + "XXXXXX" + suffix;
    // mkstemps opens with O_CREAT | O_EXCL: an existing file is never taken over.
    const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0)
        return std::nullopt;
    ::close(fd);
    return std::filesystem::path(name);
}

} // namespace platform::dshow::ffmpeg
