#pragma once
// stripefold::file_block_store — a block_store in an SQLite database
// (WAL journal) inside a directory of its own.
//
// file_block_store(directory, sync_mode): creates the directory (mode 0700)
// when missing and opens or creates DATABASE_NAME in it. sync_mode 0 keeps
// WAL's synchronous=NORMAL (a crash of the process loses nothing committed;
// a power loss may lose the last commits), 1 selects synchronous=FULL.
// Each put, tombstone, remove and purge is one transaction. vacuum() runs
// VACUUM and truncates the WAL. One connection, guarded by a mutex; calls
// are thread-safe. Throws std::runtime_error naming the path when the
// database cannot be opened or a statement fails.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ombrel_export.h"
#include "platform/stripefold/block_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace stripefold {

class OMBREL_API file_block_store final : public block_store {
public:
    static constexpr const char* DATABASE_NAME = "pieces.sqlite";

    file_block_store(const std::string& directory, int sync_mode);
    ~file_block_store() override;
    file_block_store(const file_block_store&) = delete;
    file_block_store& operator=(const file_block_store&) = delete;

    const std::string& database_path() const { return path_; }

    std::vector<std::uint64_t> list_groups() override;
    bool read_piece(std::uint64_t group, std::uint32_t index, bytes& out) override;
    bytes read(std::uint64_t group) override;
    void remove(std::uint64_t group) override;
    bool vacuum() override;

    bool put(std::uint64_t group, std::uint32_t index, std::uint64_t version,
             std::span<const std::uint8_t> piece) override;
    bool put_gather(std::uint64_t group, std::uint32_t index, std::uint64_t version,
                    std::span<const std::span<const std::uint8_t>> parts) override;
    bool put_tombstone(std::uint64_t group, std::uint64_t version) override;
    std::vector<stored_piece> get(std::uint64_t group) override;
    std::vector<piece_head> get_heads(std::uint64_t group, std::size_t head_bytes,
                                      std::size_t first_piece_bytes) override;
    std::vector<piece_range> get_range(std::uint64_t group, std::size_t offset, std::size_t length) override;
    std::uint64_t version(std::uint64_t group) override;
    void purge(std::uint64_t group, std::uint64_t version) override;
    std::vector<piece_entry> entries() override;

private:
    struct statement;
    struct group_row {
        bool exists = false;
        std::uint64_t version = 0;
        bool tombstone = false;
    };
    void exec(const char* sql);
    statement& stmt(int which);
    group_row load_group(std::uint64_t group);
    void erase_group(std::uint64_t group);
    // One stored part of every piece of the group: the bytes from `offset`
    // up to at most length(index), read without loading the whole piece.
    struct blob_part {
        std::uint32_t index = 0;
        std::uint64_t size = 0;  // the piece's whole length
        bytes data;
    };
    std::vector<blob_part> read_parts(std::uint64_t group, std::size_t offset,
                                      const std::function<std::size_t(std::uint32_t)>& length);
    [[noreturn]] void fail(const std::string& what);

    std::string path_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::vector<std::unique_ptr<statement>> stmts_;
};

}  // namespace stripefold
