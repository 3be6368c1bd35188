/*
 * Wraps SQLite statements so that they end properly on every path, and keeps idle ones for reuse
 * by their SQL text. A SqlStatement gets its PreparedStatement from the cache or prepares its own,
 * is bound and stepped, and has its columns read by name or position; End then hands it back or
 * finalises it. A generation number, copied when a statement is borrowed and compared when it
 * returns, keeps statements of an earlier connection out of the cache. The first error from
 * preparing or stepping stays in m_rc, so a caller can loop on Step and check Finalize once.
 */
#include "library/SqlStatement.h"

namespace library {

namespace {

// Prepares `sql` with the names of its columns; null (with `rc`) when it does not prepare.
std::unique_ptr<PreparedStatement> PrepareStatement(sqlite3* db, std::string_view sql, int& rc)
{
    if (!db) {
        rc = SQLITE_MISUSE;
        return nullptr;
    }
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    if (!stmt) {
        // An empty statement text prepares to nothing.
        rc = SQLITE_MISUSE;
        return nullptr;
    }
    // The look-up map holds views into the strings of names, so those strings must not move once
    // the map is filled. Handing the object around by unique_ptr leaves them in place.
    auto prepared = std::make_unique<PreparedStatement>();
    prepared->stmt = stmt;
    const int count = sqlite3_column_count(stmt);
    prepared->names.reserve(count);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        prepared->names.emplace_back(name ? name : "");
    }
    return prepared;
}

} // namespace

PreparedStatement::~PreparedStatement()
{
    // Null when End has already finalised the statement itself to obtain its result code.
    if (stmt)
        sqlite3_finalize(stmt);
}

// ---- StatementCache ----

StatementCache::~StatementCache() { Clear(); }

void StatementCache::Attach(sqlite3* db)
{
    // Connections are told apart by address alone. Attaching null before closing one makes sure
    // that a new connection at the same address is not mistaken for it.
    if (db == m_db)
        return;
    Clear();
    m_db = db;
}

void StatementCache::Clear()
{
    // This reaches idle statements only. Those in use are finalised when they come back, because
    // their generation no longer matches.
    m_idle.clear();
    ++m_generation;
}

std::unique_ptr<PreparedStatement> StatementCache::Acquire(std::string_view sql, int& rc)
{
    rc = SQLITE_OK;
    if (const auto kept = m_idle.find(std::string(sql)); kept != m_idle.end()) {
        std::unique_ptr<PreparedStatement> statement = std::move(kept->second);
        // Taking the entry out of the map is what stops a nested use of the same text from
        // resetting or rebinding a statement that is still being stepped.
        m_idle.erase(kept);
        return statement;
    }
    return PrepareStatement(m_db, sql, rc);
}

void StatementCache::Release(std::string_view sql, std::unique_ptr<PreparedStatement> statement, uint64_t generation)
{
    // A statement of an earlier connection, a second one of a text already kept, or one
    // beyond the capacity is finalised by its owner going out of scope.
    if (!statement || generation != m_generation || m_idle.size() >= kCapacity)
        return;
    // Without this, a later user who leaves a parameter unbound would get the previous user's
    // value instead of NULL.
    sqlite3_clear_bindings(statement->stmt);
    m_idle.emplace(std::string(sql), std::move(statement));
}

// ---- SqlStatement ----

SqlStatement::SqlStatement(sqlite3* db, std::string_view sql) { Prepare(db, sql); }

SqlStatement::SqlStatement(StatementCache& cache, std::string_view sql)
    : m_cache(&cache), m_sql(sql), m_generation(cache.Generation())
{
    m_prepared = cache.Acquire(sql, m_rc);
}

SqlStatement::SqlStatement(sqlite3* db, StatementCache* cache, std::string_view sql)
{
    // A cache serving another connection is passed over, since its statements would run against
    // the wrong database.
    if (cache && cache->Db() == db) {
        m_cache = cache;
        m_sql = sql;
        m_generation = cache->Generation();
        m_prepared = cache->Acquire(sql, m_rc);
    } else {
        Prepare(db, sql);
    }
}

void SqlStatement::Prepare(sqlite3* db, std::string_view sql) { m_prepared = PrepareStatement(db, sql, m_rc); }

SqlStatement::~SqlStatement() { End(); }

int SqlStatement::End()
{
    if (!m_prepared)
        return SQLITE_OK;
    int rc;
    if (m_cache) {
        // Reset gives the error of the last step, as finalising would.
        rc = sqlite3_reset(m_prepared->stmt);
        // Release takes ownership even when it declines to keep the statement, which is then
        // finalised as its parameter is destroyed.
        m_cache->Release(m_sql, std::move(m_prepared), m_generation);
    } else {
        rc = sqlite3_finalize(m_prepared->stmt);
        // Cleared so that the destructor run by the reset below does not finalise the same
        // statement twice.
        m_prepared->stmt = nullptr;
    }
    m_prepared.reset();
    return rc;
}

void SqlStatement::Bind(int index, int32_t value)
{
    if (sqlite3_stmt* stmt = Stmt())
        sqlite3_bind_int(stmt, index, value);
}

void SqlStatement::Bind(int index, int64_t value)
{
    if (sqlite3_stmt* stmt = Stmt())
        sqlite3_bind_int64(stmt, index, value);
}

void SqlStatement::Bind(int index, double value)
{
    if (sqlite3_stmt* stmt = Stmt())
        sqlite3_bind_double(stmt, index, value);
}

void SqlStatement::Bind(int index, std::string_view text)
{
    // An empty view may have no data pointer, which SQLite would bind as NULL: an empty text
    // must stay an empty text.
    if (sqlite3_stmt* stmt = Stmt())
        sqlite3_bind_text64(stmt, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void SqlStatement::BindBlob(int index, const void* data, size_t size)
{
    // The bytes are copied, so the caller's buffer may go at once. A null pointer is bound as
    // NULL, whatever the size.
    if (sqlite3_stmt* stmt = Stmt())
        sqlite3_bind_blob64(stmt, index, data, size, SQLITE_TRANSIENT);
}

void SqlStatement::BindNull(int index)
{
    if (sqlite3_stmt* stmt = Stmt())
        sqlite3_bind_null(stmt, index);
}

int SqlStatement::Step()
{
    sqlite3_stmt* stmt = Stmt();
    // After Finalize this returns the stored result, which is not SQLITE_ROW, so a loop on rows
    // still ends.
    if (!stmt)
        return m_rc;
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        m_rc = rc;
    if (rc == SQLITE_ROW) {
        // SQLite compiles a statement again when the schema changed (a kept one, or one whose
        // schema another connection changed since it was prepared); its columns may have moved.
        const int reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
        if (reprepared != m_prepared->reprepared) {
            m_prepared->reprepared = reprepared;
            // The map goes before the names it points into. Pointers obtained from Columns end
            // here too, so they should be fetched after the first row has been stepped to.
            m_prepared->columns.clear();
            m_prepared->columnTables.clear();
            m_prepared->names.clear();
            for (int i = 0, count = sqlite3_column_count(stmt); i < count; ++i) {
                const char* name = sqlite3_column_name(stmt, i);
                m_prepared->names.emplace_back(name ? name : "");
            }
        }
    }
    return rc;
}

int SqlStatement::Finalize()
{
    if (!m_prepared)
        return m_rc;
    const int rc = End();
    // An error already noted by Step wins over the code from ending the statement.
    if (m_rc == SQLITE_OK)
        m_rc = rc;
    return m_rc;
}

int SqlStatement::ColumnIndex(std::string_view name) const
{
    if (!m_prepared)
        return -1;
    std::unordered_map<std::string_view, int>& columns = m_prepared->columns;
    if (columns.empty()) {
        const std::vector<std::string>& names = m_prepared->names;
        columns.reserve(names.size());
        for (size_t i = 0; i < names.size(); ++i)
            columns.emplace(names[i], static_cast<int>(i));  // the first of equal names stays
    }
    const auto found = columns.find(name);
    return found == columns.end() ? -1 : found->second;
}

const int* SqlStatement::Columns(std::span<const std::string_view> names) const
{
    if (!m_prepared)
        return nullptr;
    // The address alone identifies the table; its length is not compared. Few tables per statement
    // are expected to be searched in turn.
    for (const auto& [table, positions] : m_prepared->columnTables)
        if (table == names.data())
            return positions.data();
    std::vector<int> positions;
    positions.reserve(names.size());
    for (const std::string_view name : names)
        positions.push_back(ColumnIndex(name));
    m_prepared->columnTables.emplace_back(names.data(), std::move(positions));
    // A later table may make the outer vector grow, but moving an inner vector keeps its buffer,
    // so pointers given out earlier stay valid.
    return m_prepared->columnTables.back().second.data();
}

int SqlStatement::ColumnCount() const { return m_prepared ? static_cast<int>(m_prepared->names.size()) : 0; }

bool SqlStatement::IsNull(int column) const
{
    // SQLite leaves reading a column out of range undefined, so the position, including the -1 of
    // an unknown name, is checked before the call.
    return !m_prepared || column < 0 || column >= ColumnCount() ||
           sqlite3_column_type(m_prepared->stmt, column) == SQLITE_NULL;
}

int64_t SqlStatement::Int64(int column) const
{
    return IsNull(column) ? 0 : sqlite3_column_int64(m_prepared->stmt, column);
}

int32_t SqlStatement::Int(int column) const
{
    return IsNull(column) ? 0 : sqlite3_column_int(m_prepared->stmt, column);
}

std::string SqlStatement::Text(int column) const
{
    if (IsNull(column))
        return {};
    // The text must be fetched before its size: a number 42 is first converted to "42", and only
    // then is the size 2. Using the size keeps zero bytes inside the text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_prepared->stmt, column));
    const int size = sqlite3_column_bytes(m_prepared->stmt, column);
    return text ? std::string(text, static_cast<size_t>(size)) : std::string();
}

size_t SqlStatement::TextSize(int column) const
{
    if (IsNull(column))
        return 0;
    // Read as text first, so that a number is measured in its text form as Text() gives it.
    if (!sqlite3_column_text(m_prepared->stmt, column))
        return 0;
    return static_cast<size_t>(sqlite3_column_bytes(m_prepared->stmt, column));
}

bool SqlStatement::IsNull(std::string_view name) const { return IsNull(ColumnIndex(name)); }
int32_t SqlStatement::Int(std::string_view name) const { return Int(ColumnIndex(name)); }
int64_t SqlStatement::Int64(std::string_view name) const { return Int64(ColumnIndex(name)); }
std::string SqlStatement::Text(std::string_view name) const { return Text(ColumnIndex(name)); }

double SqlStatement::Double(int column) const
{
    return IsNull(column) ? 0.0 : sqlite3_column_double(m_prepared->stmt, column);
}

double SqlStatement::Double(std::string_view name) const { return Double(ColumnIndex(name)); }

} // namespace library
