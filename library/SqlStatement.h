#pragma once
// A prepared SQLite statement owned for one operation of the media library, with the values of
// the current row read by column name; and the library's cache of prepared statements.
// Used only under the database lock, on the library's one connection.
//
// A statement made without a cache is finalised by its destructor (or Finalize) on every path.
// A statement made from a StatementCache borrows a prepared statement of that text from it (or
// prepares one) and hands it back reset, with its bindings cleared, when it ends: the text is
// compiled once for the life of the connection rather than once per call. Only fixed texts
// (values bound as parameters) belong in the cache; texts that carry values would fill it
// with statements that never come again.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace library {

// A prepared statement with the names of its result columns.
struct PreparedStatement {
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> names;
    // Name to the first column of that name; made on the first look-up by name.
    std::unordered_map<std::string_view, int> columns;
    // Positions of whole tables of names (SqlStatement::Columns), by the table's address.
    std::vector<std::pair<const void*, std::vector<int>>> columnTables;
    int reprepared = 0;  // SQLite's count of recompilations when the names were read


    ~PreparedStatement();
};

// Prepared statements of one connection by SQL text, idle ones only: a statement in use is
// owned by its SqlStatement, so a text used twice at once (a look-up inside a listing of the
// same text) prepares a second statement, which is kept or finalised when handed back.
class StatementCache {
public:
    static constexpr size_t kCapacity = 64;

    StatementCache() = default;
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The connection the statements are prepared on; finalises those kept for another one.
    // Null detaches (before the connection is closed: SQLite refuses to close a connection
    // that has statements left).
    void Attach(sqlite3* db);
    sqlite3* Db() const { return m_db; }
    // Finalises every kept statement.
    void Clear();
    size_t Size() const { return m_idle.size(); }

private:
    friend class SqlStatement;
    // A kept statement of `sql`, or a new one; null (with `rc`) when it cannot be prepared.
    std::unique_ptr<PreparedStatement> Acquire(std::string_view sql, int& rc);
    // Takes back a statement that Acquire handed out for connection generation `generation`.
    void Release(std::string_view sql, std::unique_ptr<PreparedStatement> statement, uint64_t generation);
    uint64_t Generation() const { return m_generation; }

    sqlite3* m_db = nullptr;
    uint64_t m_generation = 0;  // raised by Attach and Clear: older statements are not taken back
    std::unordered_map<std::string, std::unique_ptr<PreparedStatement>> m_idle;
};

class SqlStatement {
public:
    // Prepares `sql`; rc() is SQLITE_OK on success, else the SQLite code.
    SqlStatement(sqlite3* db, std::string_view sql);
    // Takes a prepared statement of `sql` from the cache (see above), or prepares one on the
    // cache's connection.
    SqlStatement(StatementCache& cache, std::string_view sql);
    // From the cache when one is given, else as SqlStatement(db, sql).
    SqlStatement(sqlite3* db, StatementCache* cache, std::string_view sql);
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    bool ok() const { return m_prepared != nullptr; }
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
    // Finalises now (a cached statement is reset and handed back); returns the statement's
    // result (SQLITE_OK when it ran without error).
    int Finalize();

    // Values of the current row; a column the statement lacks reads as NULL.
    int ColumnIndex(std::string_view name) const;
    // The positions of a table of names (-1 for a name the statement lacks), worked out once
    // per prepared statement: the table must live as long as the program, since its address
    // identifies it. For rows read column by column, where looking up each name costs more
    // than reading its value. Null on a statement that did not prepare.
    const int* Columns(std::span<const std::string_view> names) const;
    bool IsNull(std::string_view name) const;
    int32_t Int(std::string_view name) const;
    int64_t Int64(std::string_view name) const;
    double Double(std::string_view name) const;
    std::string Text(std::string_view name) const;
    // By position.
    int32_t Int(int column) const;
    int64_t Int64(int column) const;
    double Double(int column) const;
    std::string Text(int column) const;
    // The byte length of Text(column), without copying it.
    size_t TextSize(int column) const;
    bool IsNull(int column) const;
    int ColumnCount() const;

private:
    void Prepare(sqlite3* db, std::string_view sql);
    // Ends the statement: finalised, or reset and handed back to its cache. The reset or
    // finalise result (the error of the last step, if any).
    int End();
    sqlite3_stmt* Stmt() const { return m_prepared ? m_prepared->stmt : nullptr; }

    std::unique_ptr<PreparedStatement> m_prepared;
    int m_rc = SQLITE_OK;
    StatementCache* m_cache = nullptr;
    std::string m_sql;  // the cache's key (cached statements only)
    uint64_t m_generation = 0;
};

} // namespace library
