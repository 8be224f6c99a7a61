// The SQLite store: one transaction per record with the device's state,
// ownership of a device, and the queries.
#include "store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "collector_support.h"

namespace {

using T = qztd::FieldSpec::Type;

// A failure is recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value. The test therefore goes on after a failed open, and the pointer is null if
// makeStore gave none.
std::unique_ptr<qztd::Store> openStore(const std::string& path,
                                       const std::vector<qztd::FieldSpec>& layout = {}) {
    std::string error;
    auto s = qztd::makeStore("sqlite://" + path, layout, error);
    EXPECT_TRUE(s && s->open(error)) << error;
    return s;
}

TEST(SqliteStore, CommitsRecordAndLastStoredTogetherInIdOrder) {
    qzttest::TempDir dir;
    auto store = openStore(dir.file("r.db"), {{"card", 0, 2, T::Number, 0}});
    std::string reason;
    ASSERT_TRUE(store->claimDevice("lane-1", reason)) << reason;
    ASSERT_TRUE(store->claimDevice("lane-2", reason)) << reason;
    qztd::StoredRecord a, b, c;
    std::string error;
    ASSERT_TRUE(store->commit(
        "lane-1", "0102", qztd::decodeFields({{"card", 0, 2, T::Number, 0}}, "0102"), a, error));
    ASSERT_TRUE(store->commit("lane-2", "0A0B", {}, b, error));
    ASSERT_TRUE(store->commit("lane-1", "0304", {}, c, error));
    // Ids rise across devices, not per device: the lane-2 record falls between the two of lane-1.
    EXPECT_LT(a.id, b.id);
    EXPECT_LT(b.id, c.id);
    std::string last;
    ASSERT_TRUE(store->lastStored("lane-1", last, error));
    EXPECT_EQ(last, "0304");
    // An unknown device is no error: the call succeeds and gives an empty payload. `last` still
    // holds "0304" here, so the call must overwrite it.
    ASSERT_TRUE(store->lastStored("lane-9", last, error));
    EXPECT_EQ(last, "");

    std::vector<qztd::StoredRecord> rows;
    // The first argument is an exclusive lower bound on the id. Starting from a.id leaves out the
    // first record and the device filter leaves out lane-2, so only "0304" remains.
    ASSERT_TRUE(store->records(a.id, 10, "lane-1", rows, error));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].payload, "0304");
    // Zero starts at the beginning and an empty name means every device, so the limit of 2 is what
    // cuts off the third record.
    ASSERT_TRUE(store->records(0, 2, "", rows, error));
    ASSERT_EQ(rows.size(), 2u);
    // The field covers two bytes from offset 0, the first being the high one: 01 02 gives 1 * 256
    // + 2 = 258. Read the other way round it would be 513.
    EXPECT_EQ(std::get<uint64_t>(rows[0].fields[0].value), 0x0102u);
    EXPECT_EQ(rows[0].collectedAt.size(), 24u);  // 2026-01-31T12:00:00.000Z
    EXPECT_EQ(rows[0].collectedAt.back(), 'Z');

    // The state survives a reopen, with the WAL settings in force.
    store.reset();
    // The reset before this matters: in a plain assignment the new store would be opened while the
    // old one was still alive. No device is claimed again, so the reads below also show that
    // reading needs no claim.
    store = openStore(dir.file("r.db"), {{"card", 0, 2, T::Number, 0}});
    ASSERT_TRUE(store->lastStored("lane-1", last, error));
    EXPECT_EQ(last, "0304");
    int64_t n = 0;
    ASSERT_TRUE(store->countRecords("", n, error));
    EXPECT_EQ(n, 3);
}

// Both stores live in one process and share one file, so a claim belongs to the store object and
// not to the process.
TEST(SqliteStore, ADeviceIsHeldByOneStoreAtATime) {
    qzttest::TempDir dir;
    auto first = openStore(dir.file("r.db"));
    auto second = openStore(dir.file("r.db"));
    std::string reason;
    ASSERT_TRUE(first->claimDevice("lane-1", reason));
    EXPECT_FALSE(second->claimDevice("lane-1", reason));
    EXPECT_NE(reason.find("already collected by another qztd"), std::string::npos) << reason;
    // The refused claim must leave the second store able to take other devices.
    EXPECT_TRUE(second->claimDevice("lane-2", reason)) << reason;

    qztd::StoredRecord r;
    std::string error;
    EXPECT_FALSE(second->commit("lane-1", "01", {}, r, error));  // not held: refused

    // A release takes effect while the first store stays open.
    first->releaseDevice("lane-1");
    EXPECT_TRUE(second->claimDevice("lane-1", reason)) << reason;
}

TEST(SqliteStore, LockedDatabaseFailsTheCommitAndLeavesNoTrace) {
    qzttest::TempDir dir;
    auto store = openStore(dir.file("r.db"));
    std::string reason;
    ASSERT_TRUE(store->claimDevice("lane-1", reason));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("r.db").c_str(), &other), SQLITE_OK);
    // A second connection holds the write lock, so the commit below cannot get it and has to
    // report failure.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    qztd::StoredRecord r;
    std::string error;
    EXPECT_FALSE(store->commit("lane-1", "01", {}, r, error));
    EXPECT_FALSE(store->health().ok);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    // The empty answer shows that the device state was not advanced by the failed commit. The
    // final comparison shows the same for the record: "02" is there and "01" is not. Health turns
    // good again with the next successful commit, without a reopen.
    std::string last;
    ASSERT_TRUE(store->lastStored("lane-1", last, error));
    EXPECT_EQ(last, "");
    ASSERT_TRUE(store->commit("lane-1", "02", {}, r, error)) << error;
    EXPECT_TRUE(store->health().ok);
    EXPECT_EQ(qzttest::readSqliteStore(dir.file("r.db"))["lane-1"], std::vector<std::string>{"02"});
}

// A layout field added later gets its column; text from outside never
// becomes SQL.
TEST(SqliteStore, AddsLayoutColumnsAndBindsDeviceNames) {
    qzttest::TempDir dir;
    // This temporary store is destroyed at the end of the statement. It leaves a database created
    // without the "lane" column, which the next open must add to the existing table.
    openStore(dir.file("r.db"));
    auto store = openStore(dir.file("r.db"), {{"lane", 0, 1, T::Byte, 0}});
    // Spliced into a statement, the quote would end the string literal and the rest would run as
    // SQL. Reading the record back under the same name shows that the name went through as plain
    // data.
    const std::string name = "lane'; DROP TABLE records; --";
    std::string reason;
    ASSERT_TRUE(store->claimDevice(name, reason)) << reason;
    qztd::StoredRecord r;
    std::string error;
    ASSERT_TRUE(
        store->commit(name, "07", qztd::decodeFields({{"lane", 0, 1, T::Byte, 0}}, "07"), r, error))
        << error;
    std::vector<qztd::StoredRecord> rows;
    ASSERT_TRUE(store->records(0, 10, name, rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<uint64_t>(rows[0].fields[0].value), 7u);
}

}  // namespace
