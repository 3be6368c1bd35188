// CMediaLibrary: the device gate and the folder permissions.
#include <cstdio>

#include "library/MediaLibrary.h"
#include "library/SqlStatement.h"
#include "platform/maker/Shelfres.h"
#include "platform/net/Neighbours.h"

using library::DbLock;
using library::SqlStatement;

// Decides whether a network client may use the library and which folders it may see. CheckDevice
// turns the client's IP into a MAC text through the neighbour table, looks the pair up in
// ORVDevices and records an unknown pair as a new device. CheckFolderPermissionImpl works apart
// from that and judges the address by the rules in ORVPermissions. It takes no lock itself, so its
// caller must hold DbLock.
void CMediaLibrary::SetNeighbourTable(platform::net::NeighbourTable* table)
{
    DbLock lock;
    m_pNeighbours = table;
}

// Leaves mac untouched when the table has no answer; CheckDevice and DeviceAddress pass an empty
// string and so get an empty one back. Bytes 0, 26 and 255 come out as "00:1A:FF".
void CMediaLibrary::GetMACAddress(uint32_t ip, std::string& mac)
{
    platform::net::NeighbourTable& table = m_pNeighbours ? *m_pNeighbours : platform::net::SystemNeighbourTable();
    const auto address = table.SendARP(ip);
    if (!address)
        return;
    std::string text;
    for (size_t i = 0; i < address->size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02X", (*address)[i]);
        if (i > 0)
            text += ':';
        text += hex;
    }
    mac = text;
}

// False means the pair was already stored and status comes from its row. A new device gives true
// only when the setting "Quillnote" is above 0.
bool CMediaLibrary::CheckDevice(uint32_t ip, int32_t /*reserved*/, int32_t& status, std::string* macUsed)
{
    DbLock lock;
    std::string mac;
    GetMACAddress(ip, mac);
    if (macUsed)
        *macUsed = mac;

    {
        SqlStatement statement(m_Statements, "SELECT Status FROM ORVDevices WHERE IP = ?1 AND MAC = ?2");
        if (statement.ok()) {
            statement.Bind(1, static_cast<int64_t>(ip));
            statement.Bind(2, std::string_view(mac));
            if (statement.Step() == SQLITE_ROW) {
                status = statement.Int(0);
                m_nLastResult = statement.Finalize();
                return false;
            }
            m_nLastResult = statement.Finalize();
        } else {
            m_nLastResult = statement.rc();
        }
    }

    // A device seen for the first time (or a table that cannot be read).
    int32_t connection = 0;
    // The || binds tighter than ?:, so an unreadable setting gives 1, as does a value above 0; a
    // stored 0 gives 0.
    status = !GetSettingInt("Connection", connection) || connection > 0 ? 1 : 0;
    InsertDevice(platform::maker::ShelfresString(platform::maker::IDS_SHELFRES_NEW_DEVICE), ip, mac, status);
    int32_t quillnote = 0;
    return GetSettingInt("Quillnote", quillnote) && quillnote > 0;
}

std::string CMediaLibrary::DeviceAddress(uint32_t ip)
{
    std::string mac;
    GetMACAddress(ip, mac);
    return mac;
}

bool CMediaLibrary::ReadContentVersion(LibraryContentVersion& version)
{
    DbLock lock;
    return GetContentVersion(version);
}

bool CMediaLibrary::CheckFolderPermission(uint32_t client, int32_t number, bool& allowed)
{
    DbLock lock;
    return CheckFolderPermissionImpl(client, number, allowed);
}

// The result tells whether a rule decided; allowed is written only then, so callers must preset
// it.
bool CMediaLibrary::CheckFolderPermissionImpl(uint32_t client, int32_t number, bool& allowed)
{
    if (client == 0)
        return false;
    SqlStatement statement(m_Statements, "SELECT * FROM ORVPermissions WHERE FolderID=?1");
    if (!statement.ok()) {
        Fail("CheckFolderPermission", statement.rc());
        return false;
    }
    statement.Bind(1, number);
    bool haveDefault = false;
    bool defaultAllows = false;
    while (statement.Step() == SQLITE_ROW) {
        // Stored as decimal texts; the low 32 bits are the address.
        const auto start = static_cast<uint32_t>(statement.Int64("StartIP"));
        const auto end = static_cast<uint32_t>(statement.Int64("EndIP"));
        const bool whitelist = statement.Int64("Whitelist") == 1;
        // With an end address the range includes both ends: 10 to 20 covers 20. Without one, start
        // must equal the client. The first deciding row wins.
        const bool decides = end != 0 ? (start <= client && client <= end) : client == start;
        if (decides) {
            allowed = whitelist;
            m_nLastResult = statement.Finalize();
            return true;
        }
        // A 0/0 row cannot match above because client is not 0; it is kept as the default until
        // every row has been tried.
        if (end == 0 && start == 0) {
            haveDefault = true;
            defaultAllows = whitelist;
        }
    }
    m_nLastResult = statement.Finalize();
    if (m_nLastResult != SQLITE_OK) {
        Fail("CheckFolderPermission", m_nLastResult);
        return false;
    }
    if (haveDefault) {
        allowed = defaultAllows;
        return true;
    }
    return false;
}
