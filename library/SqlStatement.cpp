#include "library/SqlStatement.h"

namespace library {

SqlStatement::SqlStatement(sqlite3* db, std::string_view sql)
{
    if (!db) {
        m_rc = SQLITE_MISUSE;
        return;
    }
    m_rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
    if (m_rc != SQLITE_OK) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        return;
    }
    if (!m_stmt) {
        // An empty statement text prepares to nothing.
        m_rc = SQLITE_MISUSE;
        return;
    }
    const int count = sqlite3_column_count(m_stmt);
    m_names.reserve(count);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(m_stmt, i);
        m_names.emplace_back(name ? name : "");
    }
}

SqlStatement::~SqlStatement()
{
    if (m_stmt)
        sqlite3_finalize(m_stmt);
}

void SqlStatement::Bind(int index, int32_t value)
{
    if (m_stmt)
        sqlite3_bind_int(m_stmt, index, value);
}

void SqlStatement::Bind(int index, int64_t value)
{
    if (m_stmt)
        sqlite3_bind_int64(m_stmt, index, value);
}

void SqlStatement::Bind(int index, double value)
{
    if (m_stmt)
        sqlite3_bind_double(m_stmt, index, value);
}

void SqlStatement::Bind(int index, std::string_view text)
{
    // An empty view may have no data pointer, which SQLite would bind as NULL: an empty text
    // must stay an empty text.
    if (m_stmt)
        sqlite3_bind_text64(m_stmt, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
}

void SqlStatement::BindBlob(int index, const void* data, size_t size)
{
    if (m_stmt)
        sqlite3_bind_blob64(m_stmt, index, data, size, SQLITE_TRANSIENT);
}

void SqlStatement::BindNull(int index)
{
    if (m_stmt)
        sqlite3_bind_null(m_stmt, index);
}

int SqlStatement::Step()
{
    if (!m_stmt)
        return m_rc;
    const int rc = sqlite3_step(m_stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        m_rc = rc;
    return rc;
}

int SqlStatement::Finalize()
{
    if (!m_stmt)
        return m_rc;
    const int rc = sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    if (m_rc == SQLITE_OK)
        m_rc = rc;
    return m_rc;
}

int SqlStatement::ColumnIndex(std::string_view name) const
{
    for (size_t i = 0; i < m_names.size(); ++i)
        if (m_names[i] == name)
            return static_cast<int>(i);
    return -1;
}

int SqlStatement::ColumnCount() const { return static_cast<int>(m_names.size()); }

bool SqlStatement::IsNull(int column) const
{
    return !m_stmt || column < 0 || column >= ColumnCount() ||
           sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

int64_t SqlStatement::Int64(int column) const
{
    return IsNull(column) ? 0 : sqlite3_column_int64(m_stmt, column);
}

int32_t SqlStatement::Int(int column) const
{
    return IsNull(column) ? 0 : sqlite3_column_int(m_stmt, column);
}

std::string SqlStatement::Text(int column) const
{
    if (IsNull(column))
        return {};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    const int size = sqlite3_column_bytes(m_stmt, column);
    return text ? std::string(text, static_cast<size_t>(size)) : std::string();
}

bool SqlStatement::IsNull(std::string_view name) const { return IsNull(ColumnIndex(name)); }
int32_t SqlStatement::Int(std::string_view name) const { return Int(ColumnIndex(name)); }
int64_t SqlStatement::Int64(std::string_view name) const { return Int64(ColumnIndex(name)); }
std::string SqlStatement::Text(std::string_view name) const { return Text(ColumnIndex(name)); }

double SqlStatement::Double(std::string_view name) const
{
    const int column = ColumnIndex(name);
    return IsNull(column) ? 0.0 : sqlite3_column_double(m_stmt, column);
}

} // namespace library
