#pragma once
// A prepared SQLite statement owned for one operation of the media library (finalised by the
// destructor on every path), with the values of the current row read by column name.
// Used only under the database lock, on the library's one connection.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace library {

class SqlStatement {
public:
    // Prepares `sql`; rc() is SQLITE_OK on success, else the SQLite code.
    SqlStatement(sqlite3* db, std::string_view sql);
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    bool ok() const { return m_stmt != nullptr; }
    int rc() const { return m_rc; }

    // Parameters are numbered from 1, as in the SQL text ("?1"). Texts are copied.
    void Bind(int index, int32_t value);
    void Bind(int index, int64_t value);
    void Bind(int index, double value);
    void Bind(int index, std::string_view text);
    void BindBlob(int index, const void* data, size_t size);
    void BindNull(int index);

    // One step: SQLITE_ROW, SQLITE_DONE or an error code (also kept in rc()).
    int Step();
    // Finalises now; returns the statement's result (SQLITE_OK when it ran without error).
    int Finalize();

    // Values of the current row; a column the statement lacks reads as NULL.
    int ColumnIndex(std::string_view name) const;
    bool IsNull(std::string_view name) const;
    int32_t Int(std::string_view name) const;
    int64_t Int64(std::string_view name) const;
    double Double(std::string_view name) const;
    std::string Text(std::string_view name) const;
    // By position.
    int32_t Int(int column) const;
    int64_t Int64(int column) const;
    std::string Text(int column) const;
    bool IsNull(int column) const;
    int ColumnCount() const;

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_OK;
    std::vector<std::string> m_names;
};

} // namespace library
