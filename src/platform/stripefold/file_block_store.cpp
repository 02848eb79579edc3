/*
 * Keeps erasure-coded pieces in one SQLite database, with a row per group for its version and
 * tombstone flag and a row per piece for its bytes. Methods that serve callers take mutex_ and
 * then use the helpers load_group, erase_group, read_parts and stmt, which take no lock and rely
 * on it being held. Writes run in a transaction that first reads the group row, so the version
 * decision and the change it leads to are atomic. A group holds pieces of one version at a time: a
 * newer version or a tombstone deletes the older pieces first.
 */
#include "platform/stripefold/file_block_store.h"

#include <unistd.h>

#include <fcntl.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace stripefold {

namespace {

// Prepared statements, by position in this table.
enum : int {
    // These values index both SQL and stmts_, so a new statement must go at the same position in
    // the enum and in the table, ahead of S_COUNT.
    S_LOAD_GROUP,
    S_UPSERT_GROUP,
    S_DELETE_GROUP,
    S_DELETE_PIECES,
    S_PUT_PIECE,
    S_GET_PIECES,
    S_GET_PIECE,
    S_FIRST_PIECE,
    S_LIST_GROUPS,
    S_ENTRIES,
    S_PUT_ZEROBLOB,
    S_PIECE_ROWS,
    S_COUNT
};

const char* const SQL[S_COUNT] = {
    "SELECT version, tombstone FROM groups WHERE grp = ?1",
    "INSERT INTO groups(grp, version, tombstone) VALUES(?1, ?2, ?3) "
    "ON CONFLICT(grp) DO UPDATE SET version = excluded.version, tombstone = excluded.tombstone",
    "DELETE FROM groups WHERE grp = ?1",
    "DELETE FROM pieces WHERE grp = ?1",
    "INSERT OR REPLACE INTO pieces(grp, idx, data) VALUES(?1, ?2, ?3)",
    "SELECT idx, data FROM pieces WHERE grp = ?1 ORDER BY idx",
    "SELECT data FROM pieces WHERE grp = ?1 AND idx = ?2",
    "SELECT data FROM pieces WHERE grp = ?1 ORDER BY idx LIMIT 1",
    "SELECT grp FROM groups WHERE tombstone = 0 AND EXISTS (SELECT 1 FROM pieces p WHERE p.grp = groups.grp)",
    "SELECT g.grp, g.version, g.tombstone, p.idx FROM groups g LEFT JOIN pieces p ON p.grp = g.grp",
    "INSERT OR REPLACE INTO pieces(grp, idx, data) VALUES(?1, ?2, zeroblob(?3))",
    "SELECT idx, rowid FROM pieces WHERE grp = ?1 ORDER BY idx",
};

// SQLite integers are signed, so ids and versions from 2^63 up are stored as negative numbers and
// come back unchanged through from_sql. Ordering and comparison must therefore happen in C++ on
// the unsigned values, not in SQL.
std::int64_t as_sql(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::uint64_t from_sql(sqlite3_int64 v) { return static_cast<std::uint64_t>(v); }

bytes column_bytes(sqlite3_stmt* s, int col) {
    // Copies the value out, because SQLite's pointer is good only until the statement is stepped
    // or reset. A zero-length blob comes back as a null pointer and becomes an empty result.
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
    int n = sqlite3_column_bytes(s, col);
    return p ? bytes(p, p + n) : bytes{};
}

}  // namespace

struct file_block_store::statement {
    sqlite3_stmt* s = nullptr;
    // Finalizing a null statement does nothing, so an object whose prepare failed can be destroyed
    // as well.
    ~statement() { sqlite3_finalize(s); }
};

// Resets its statement on every exit, so a throwing step leaves it reusable.
class stmt_use {
public:
    explicit stmt_use(sqlite3_stmt* s) : s_(s) {}
    ~stmt_use() {
        // An unreset statement could keep a read transaction open and would refuse new bindings.
        // Clearing the bindings also drops pointers bound with SQLITE_STATIC, which do not outlive
        // the call that bound them.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_;
};

file_block_store::file_block_store(const std::string& directory, int sync_mode) {
    std::error_code ec;
    if (!std::filesystem::is_directory(directory, ec)) {
        // Creates one level only, so the parent must exist. EEXIST is accepted because another
        // process may create the directory after the check above.
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("stripefold: cannot create store directory " + directory + ": " +
                                     std::strerror(errno));
    }
    path_ = (std::filesystem::path(directory) / DATABASE_NAME).string();
    // The pieces are the directory's data: readable by this user only. The
    // journal files SQLite makes beside it take the database file's mode.
    {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            throw std::runtime_error("stripefold: cannot open piece store " + path_ + ": " + std::strerror(errno));
        struct stat st {};
        // Strips group and other access from a file that already existed with a wider mode: 0644
        // becomes 0600. The mode given to open applies only when it creates the file.
        if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
        ::close(fd);
    }
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so each use of db_ or
    // of a cached statement after construction must hold mutex_.
    int rc = sqlite3_open_v2(path_.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still hand back a handle. Its message has to be copied before the
        // close that frees it.
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("stripefold: cannot open piece store " + path_ + ": " + msg);
    }
    try {
        // Set before the first statement, so that the switch to WAL and the table creation also
        // wait up to 5 seconds for another connection's lock.
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA journal_mode=WAL");
        // In WAL mode FULL syncs the log at each commit, while NORMAL leaves that to checkpoints,
        // so a power loss may undo the latest commits but does not corrupt the database. Any
        // sync_mode other than 1 selects NORMAL.
        exec(sync_mode == 1 ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
        exec("CREATE TABLE IF NOT EXISTS groups(grp INTEGER PRIMARY KEY, version INTEGER NOT NULL, "
             "tombstone INTEGER NOT NULL)");
        // The table must keep its implicit rowid, so it cannot become WITHOUT ROWID: put_gather
        // and read_parts open blobs by that rowid.
        exec("CREATE TABLE IF NOT EXISTS pieces(grp INTEGER NOT NULL, idx INTEGER NOT NULL, data BLOB NOT NULL, "
             "PRIMARY KEY(grp, idx))");
        // The slots start out null; stmt prepares each statement on first use.
        stmts_.resize(S_COUNT);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the connection has to be
        // closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

file_block_store::~file_block_store() {
    // Statements go first, as sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    stmts_.clear();
    sqlite3_close(db_);
}

void file_block_store::fail(const std::string& what) {
    throw std::runtime_error("stripefold: piece store " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void file_block_store::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error("stripefold: piece store " + path_ + ": " + msg);
    }
}

file_block_store::statement& file_block_store::stmt(int which) {
    auto& slot = stmts_[static_cast<std::size_t>(which)];
    if (!slot) {
        auto st = std::make_unique<statement>();
        // The slot is filled only after a successful prepare, so a failure leaves it null and the
        // next call tries again.
        if (sqlite3_prepare_v2(db_, SQL[which], -1, &st->s, nullptr) != SQLITE_OK) fail("prepare");
        slot = std::move(st);
    }
    return *slot;
}

namespace {

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class transaction {
public:
    explicit transaction(sqlite3* db) : db_(db) {
        // IMMEDIATE takes the write lock at once. A transaction that began by reading could find,
        // when it came to write, that another connection had written in between. If this throws,
        // the destructor does not run and no ROLLBACK is sent.
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("stripefold: piece store: begin: ") + sqlite3_errmsg(db_));
    }
    void commit() {
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("stripefold: piece store: commit: ") + sqlite3_errmsg(db_));
        // Set only after COMMIT succeeded, so a failed commit is still rolled back by the
        // destructor.
        done_ = true;
    }
    ~transaction() {
        // An early return without commit() ends here too; put_gather and put_tombstone refuse
        // stale versions that way.
        if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* db_;
    bool done_ = false;
};

}  // namespace

// An unknown group is not an error: the row comes back as constructed, without exists being set.
file_block_store::group_row file_block_store::load_group(std::uint64_t group) {
    stmt_use q(stmt(S_LOAD_GROUP).s);
    sqlite3_bind_int64(q.get(), 1, as_sql(group));
    group_row row;
    int rc = sqlite3_step(q.get());
    if (rc == SQLITE_ROW) {
        row.exists = true;
        row.version = from_sql(sqlite3_column_int64(q.get(), 0));
        row.tombstone = sqlite3_column_int(q.get(), 1) != 0;
    } else if (rc != SQLITE_DONE) {
        fail("load group");
    }
    return row;
}

void file_block_store::erase_group(std::uint64_t group) {
    // Two separate statements, so callers wrap the call in a transaction to keep a failure from
    // leaving a group row without its pieces.
    for (int which : {S_DELETE_PIECES, S_DELETE_GROUP}) {
        stmt_use q(stmt(which).s);
        sqlite3_bind_int64(q.get(), 1, as_sql(group));
        if (sqlite3_step(q.get()) != SQLITE_DONE) fail("delete group");
    }
}

std::vector<std::uint64_t> file_block_store::list_groups() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> ids;
    stmt_use q(stmt(S_LIST_GROUPS).s);
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) ids.push_back(from_sql(sqlite3_column_int64(q.get(), 0)));
    if (rc != SQLITE_DONE) fail("list groups");
    // Sorted here because ids from 2^63 up are negative in the database and would come first in
    // SQL order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool file_block_store::read_piece(std::uint64_t group, std::uint32_t index, bytes& out) {
    std::lock_guard lock(mutex_);
    auto row = load_group(group);
    // On false, out is left untouched; a stored piece of zero bytes gives true and an empty out.
    if (!row.exists || row.tombstone) return false;
    stmt_use q(stmt(S_GET_PIECE).s);
    sqlite3_bind_int64(q.get(), 1, as_sql(group));
    sqlite3_bind_int64(q.get(), 2, index);
    int rc = sqlite3_step(q.get());
    if (rc == SQLITE_ROW) {
        out = column_bytes(q.get(), 0);
        return true;
    }
    if (rc != SQLITE_DONE) fail("read piece");
    return false;
}

bytes file_block_store::read(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    // Takes the piece with the lowest index without looking at the group row. A tombstoned group
    // gives an empty result because put_tombstone deleted its pieces; a piece of zero bytes looks
    // the same to the caller.
    stmt_use q(stmt(S_FIRST_PIECE).s);
    sqlite3_bind_int64(q.get(), 1, as_sql(group));
    int rc = sqlite3_step(q.get());
    if (rc == SQLITE_ROW) return column_bytes(q.get(), 0);
    if (rc != SQLITE_DONE) fail("read");
    return {};
}

void file_block_store::remove(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    transaction tx(db_);
    // Works whatever the stored version is and leaves no tombstone, so afterwards a put of any
    // version is accepted again.
    erase_group(group);
    tx.commit();
}

bool file_block_store::vacuum() {
    std::lock_guard lock(mutex_);
    // VACUUM needs no open statements; drop the cached ones first.
    stmts_.clear();
    // The vector must get its S_COUNT null slots back, since stmt indexes it without a bounds
    // check.
    stmts_.resize(S_COUNT);
    if (sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    // In WAL mode the rebuilt database passes through the log, so the log is written back and cut
    // to zero length. The outcome is ignored: the vacuum itself has succeeded by then.
    sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    return true;
}

bool file_block_store::put(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                           std::span<const std::uint8_t> piece) {
    const std::span<const std::uint8_t> one[] = {piece};
    return put_gather(group, index, version, one);
}

bool file_block_store::put_gather(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                                  std::span<const std::span<const std::uint8_t>> parts) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    std::lock_guard lock(mutex_);
    transaction tx(db_);
    auto row = load_group(group);
    // With version 7 stored, a put of 6 is refused, 7 adds or replaces a piece beside the others,
    // and 8 replaces the group. If 7 is a tombstone, 7 is refused as well and only a higher
    // version brings the group back.
    if (row.exists && (version < row.version || (version == row.version && row.tombstone))) return false;
    // Pieces of the old version must go before the new version is recorded; otherwise they would
    // be returned under the new number.
    if (!row.exists || version != row.version) {
        {
            stmt_use q(stmt(S_DELETE_PIECES).s);
            sqlite3_bind_int64(q.get(), 1, as_sql(group));
            if (sqlite3_step(q.get()) != SQLITE_DONE) fail("replace group");
        }
        stmt_use q(stmt(S_UPSERT_GROUP).s);
        sqlite3_bind_int64(q.get(), 1, as_sql(group));
        sqlite3_bind_int64(q.get(), 2, as_sql(version));
        sqlite3_bind_int(q.get(), 3, 0);
        if (sqlite3_step(q.get()) != SQLITE_DONE) fail("store group");
    }
    if (parts.size() == 1) {
        stmt_use q(stmt(S_PUT_PIECE).s);
        sqlite3_bind_int64(q.get(), 1, as_sql(group));
        sqlite3_bind_int64(q.get(), 2, index);
        // A null pointer would be bound as SQL NULL and break the NOT NULL constraint, so an empty
        // piece binds a non-null pointer with length 0. SQLITE_STATIC avoids a copy; the buffer
        // only has to last until q is reset at the end of this block.
        sqlite3_bind_blob64(q.get(), 3, parts[0].data() ? parts[0].data() : reinterpret_cast<const std::uint8_t*>(""),
                            parts[0].size(), SQLITE_STATIC);
        if (sqlite3_step(q.get()) != SQLITE_DONE) fail("store piece");
    } else {
        // Room for the whole piece, then its parts written in place: the
        // piece is never assembled in memory.
        {
            stmt_use q(stmt(S_PUT_ZEROBLOB).s);
            sqlite3_bind_int64(q.get(), 1, as_sql(group));
            sqlite3_bind_int64(q.get(), 2, index);
            // The full size is needed up front because incremental writes cannot lengthen a blob.
            // An empty list of parts takes this branch too and stores a blob of zero bytes.
            sqlite3_bind_int64(q.get(), 3, static_cast<sqlite3_int64>(total));
            if (sqlite3_step(q.get()) != SQLITE_DONE) fail("store piece");
        }
        sqlite3_blob* blob = nullptr;
        // INSERT OR REPLACE gives a replaced piece a new row, so the rowid is taken from the
        // insert just made. Nothing else can insert on this connection in between while mutex_ is
        // held.
        if (sqlite3_blob_open(db_, "main", "pieces", "data", sqlite3_last_insert_rowid(db_), 1, &blob) != SQLITE_OK) {
            sqlite3_blob_close(blob);
            fail("open piece");
        }
        std::size_t at = 0;
        for (auto p : parts) {
            if (p.empty()) continue;
            if (sqlite3_blob_write(blob, p.data(), static_cast<int>(p.size()), static_cast<int>(at)) != SQLITE_OK) {
                sqlite3_blob_close(blob);
                fail("write piece");
            }
            at += p.size();
        }
        // Closing can report an error of its own, so it is checked before the commit.
        if (sqlite3_blob_close(blob) != SQLITE_OK) fail("write piece");
    }
    tx.commit();
    return true;
}

bool file_block_store::put_tombstone(std::uint64_t group, std::uint64_t version) {
    std::lock_guard lock(mutex_);
    transaction tx(db_);
    auto row = load_group(group);
    if (row.exists) {
        if (version < row.version) return false;
        // Repeating a tombstone succeeds without a write, while live pieces of the same version
        // win and give false. With live version 7, a tombstone of 7 is refused and one of 8 is
        // stored.
        if (version == row.version) return row.tombstone;
    }
    {
        stmt_use q(stmt(S_DELETE_PIECES).s);
        sqlite3_bind_int64(q.get(), 1, as_sql(group));
        if (sqlite3_step(q.get()) != SQLITE_DONE) fail("remove pieces");
    }
    // The row is written even for a group never seen before, so a late put of this version or an
    // older one is refused.
    stmt_use q(stmt(S_UPSERT_GROUP).s);
    sqlite3_bind_int64(q.get(), 1, as_sql(group));
    sqlite3_bind_int64(q.get(), 2, as_sql(version));
    sqlite3_bind_int(q.get(), 3, 1);
    if (sqlite3_step(q.get()) != SQLITE_DONE) fail("store tombstone");
    tx.commit();
    return true;
}

std::vector<stored_piece> file_block_store::get(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    std::vector<stored_piece> out;
    auto row = load_group(group);
    if (!row.exists) return out;
    if (row.tombstone) {
        // One entry without data stands for the deletion, which lets the caller tell it and its
        // version from an unknown group, for which the result is empty.
        out.push_back({TOMBSTONE_INDEX, row.version, true, {}});
        return out;
    }
    stmt_use q(stmt(S_GET_PIECES).s);
    sqlite3_bind_int64(q.get(), 1, as_sql(group));
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW)
        out.push_back({static_cast<std::uint32_t>(sqlite3_column_int64(q.get(), 0)), row.version, false,
                       column_bytes(q.get(), 1)});
    if (rc != SQLITE_DONE) fail("get pieces");
    return out;
}

// Reads up to length(index) bytes from offset in each piece of the group. Callers hold mutex_ and
// have already dealt with missing and tombstoned groups.
std::vector<file_block_store::blob_part> file_block_store::read_parts(
    std::uint64_t group, std::size_t offset, const std::function<std::size_t(std::uint32_t)>& length) {
    // Row ids are collected first, so the query is finished before any blob is opened. They are
    // not to be kept beyond the call, since a replaced piece gets a new row and VACUUM may
    // renumber them.
    std::vector<std::pair<std::uint32_t, sqlite3_int64>> rows;
    {
        stmt_use q(stmt(S_PIECE_ROWS).s);
        sqlite3_bind_int64(q.get(), 1, as_sql(group));
        int rc;
        while ((rc = sqlite3_step(q.get())) == SQLITE_ROW)
            rows.emplace_back(static_cast<std::uint32_t>(sqlite3_column_int64(q.get(), 0)),
                              sqlite3_column_int64(q.get(), 1));
        if (rc != SQLITE_DONE) fail("get pieces");
    }
    // Incremental blob reads: only the bytes asked for leave the database.
    std::vector<blob_part> out;
    for (const auto& [index, rowid] : rows) {
        sqlite3_blob* blob = nullptr;
        if (sqlite3_blob_open(db_, "main", "pieces", "data", rowid, 0, &blob) != SQLITE_OK) {
            sqlite3_blob_close(blob);
            fail("open piece");
        }
        blob_part part;
        part.index = index;
        part.size = static_cast<std::uint64_t>(sqlite3_blob_bytes(blob));
        // Clamping keeps the subtraction below from wrapping. For a piece of 100 bytes, offset 90
        // and length 20 give 10 bytes; offset 150 gives none, yet the piece is still reported with
        // size 100.
        const std::size_t from = std::min<std::size_t>(offset, part.size);
        part.data.resize(std::min<std::size_t>(part.size - from, length(index)));
        if (!part.data.empty() && sqlite3_blob_read(blob, part.data.data(), static_cast<int>(part.data.size()),
                                                    static_cast<int>(from)) != SQLITE_OK) {
            sqlite3_blob_close(blob);
            fail("read piece");
        }
        sqlite3_blob_close(blob);
        out.push_back(std::move(part));
    }
    return out;
}

std::vector<piece_head> file_block_store::get_heads(std::uint64_t group, std::size_t head_bytes,
                                                    std::size_t first_piece_bytes) {
    std::lock_guard lock(mutex_);
    std::vector<piece_head> out;
    auto row = load_group(group);
    if (!row.exists) return out;
    if (row.tombstone) {
        out.push_back({TOMBSTONE_INDEX, row.version, true, 0, {}});
        return out;
    }
    // Piece 0 has its own limit. Each entry carries the full stored size beside the possibly
    // shorter data: 16 head bytes of a 1000-byte piece come with size 1000.
    auto parts = read_parts(group, 0, [&](std::uint32_t index) { return index == 0 ? first_piece_bytes : head_bytes; });
    for (auto& part : parts) out.push_back({part.index, row.version, false, part.size, std::move(part.data)});
    return out;
}

std::vector<piece_range> file_block_store::get_range(std::uint64_t group, std::size_t offset, std::size_t length) {
    std::lock_guard lock(mutex_);
    std::vector<piece_range> out;
    auto row = load_group(group);
    if (!row.exists) return out;
    if (row.tombstone) {
        out.push_back({TOMBSTONE_INDEX, row.version, true, 0, std::make_shared<const bytes>(), {}});
        return out;
    }
    for (auto& part : read_parts(group, offset, [&](std::uint32_t) { return length; })) {
        // The span points into the vector held by owner, so it stays valid for as long as the
        // entry or a copy of it keeps that pointer.
        auto owner = std::make_shared<const bytes>(std::move(part.data));
        out.push_back({part.index, row.version, false, part.size, owner, std::span<const std::uint8_t>(*owner)});
    }
    return out;
}

std::uint64_t file_block_store::version(std::uint64_t group) {
    std::lock_guard lock(mutex_);
    auto row = load_group(group);
    // A tombstone reports its version like live data. A result of 0 means either no row or a
    // stored version 0.
    return row.exists ? row.version : 0;
}

void file_block_store::purge(std::uint64_t group, std::uint64_t version) {
    std::lock_guard lock(mutex_);
    transaction tx(db_);
    auto row = load_group(group);
    // Spares a group that has moved on: purge with version 5 erases version 4 or 5, live or
    // tombstone, and leaves 6 alone.
    if (row.exists && row.version <= version) erase_group(group);
    tx.commit();
}

std::vector<piece_entry> file_block_store::entries() {
    std::lock_guard lock(mutex_);
    std::vector<piece_entry> out;
    stmt_use q(stmt(S_ENTRIES).s);
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
        piece_entry e;
        e.group = from_sql(sqlite3_column_int64(q.get(), 0));
        e.version = from_sql(sqlite3_column_int64(q.get(), 1));
        e.tombstone = sqlite3_column_int(q.get(), 2) != 0;
        // The left join gives a tombstone one row with a null piece index, so the flag has to be
        // tested before the null check, which would skip it.
        if (e.tombstone) {
            e.index = TOMBSTONE_INDEX;
        } else if (sqlite3_column_type(q.get(), 3) == SQLITE_NULL) {
            continue;  // a group row whose pieces are gone holds nothing
        } else {
            e.index = static_cast<std::uint32_t>(sqlite3_column_int64(q.get(), 3));
        }
        out.push_back(e);
    }
    if (rc != SQLITE_DONE) fail("list pieces");
    // The query sets no order. Comparing here puts groups in unsigned order and pieces by index
    // within a group.
    std::sort(out.begin(), out.end(), [](const piece_entry& a, const piece_entry& b) {
        return a.group != b.group ? a.group < b.group : a.index < b.index;
    });
    return out;
}

}  // namespace stripefold
