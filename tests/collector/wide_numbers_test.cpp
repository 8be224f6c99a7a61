// Layout numbers over the whole unsigned 8-byte range and 18-digit amounts:
// decoded, stored and read back exactly by both back ends, also from a table
// an older qztd made with a signed 64-bit column.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>

#include "collector_support.h"
#include "store.h"

namespace {

using T = qztd::FieldSpec::Type;

// Sends one fixed set of payloads through decodeFields and a store's commit, then reads them back
// with records and compares them, once on an SQLite file and once on a PostgreSQL server. Each
// test first builds a records table over a raw connection, so that the store opens on a table that
// already holds a row. commitAll has to run before expectExact, which counts on one row for each
// entry of kCases in the same order. The raw connection then checks how the column ended up.
const std::vector<qztd::FieldSpec> kLayout = {
    {"wide", 0, 8, T::Number, 0},
    {"amount", 8, 9, T::BcdAmount, 0},
    {"small", 17, 1, T::Byte, 0},
};

struct Case {
    const char* payload;  // 18 bytes: wide, amount, small
    uint64_t wide;
    uint64_t amount;
};

// The last byte of a payload is its index here, which lets expectExact check the order of the
// rows. The wide values sit at the edges: 2^53 + 1 is the first whole number a double cannot hold,
// 7FFF... is the largest signed 64-bit value and 8000... is one past it.
const Case kCases[] = {
    {"0000000000000000"
     "000000000000000000"
     "00",
     0, 0},
    {"0020000000000001"
     "000000000000000001"
     "01",
     (uint64_t{1} << 53) + 1, 1},
    {"7FFFFFFFFFFFFFFF"
     "530000000126010199"
     "02",
     0x7FFFFFFFFFFFFFFFu, 530000000126010199u},
    {"8000000000000000"
     "999999999999999999"
     "03",
     uint64_t{1} << 63, 999999999999999999u},
    {"FFFFFFFFFFFFFFFF"
     "123456789012345678"
     "04",
     UINT64_MAX, 123456789012345678u},
};

void expectExact(qztd::Store& store, const std::string& device) {
    std::vector<qztd::StoredRecord> rows;
    std::string error;
    ASSERT_TRUE(store.records(0, 100, device, rows, error)) << error;
    // Asserted before the loop, because rows index kCases: one row too many would read past its
    // end.
    ASSERT_EQ(rows.size(), std::size(kCases));
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& f = rows[i].fields;
        ASSERT_EQ(f.size(), 3u);
        // Checked before std::get, which throws when the variant holds another type.
        ASSERT_TRUE(std::holds_alternative<uint64_t>(f[0].value)) << kCases[i].payload;
        EXPECT_EQ(std::get<uint64_t>(f[0].value), kCases[i].wide) << kCases[i].payload;
        EXPECT_EQ(std::get<uint64_t>(f[1].value), kCases[i].amount) << kCases[i].payload;
        EXPECT_EQ(std::get<uint64_t>(f[2].value), i);
    }
}

void commitAll(qztd::Store& store, const std::string& device) {
    std::string error;
    ASSERT_TRUE(store.claimDevice(device, error)) << error;
    // An ASSERT that fails here leaves this helper and not the calling test, which goes on to
    // expectExact.
    for (const auto& c : kCases) {
        auto fields = qztd::decodeFields(kLayout, c.payload);
        ASSERT_EQ(std::get<uint64_t>(fields[0].value), c.wide) << c.payload;
        qztd::StoredRecord r;
        ASSERT_TRUE(store.commit(device, c.payload, fields, r, error)) << error;
    }
}

TEST(WideNumbers, SqliteKeepsEveryValueAndWidensAnOlderIntegerColumn) {
    qzttest::TempDir dir;
    const std::string path = dir.file("r.db");
    // The table as an older qztd made it: the 8-byte number as INTEGER, with
    // a row already in it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " device TEXT NOT NULL, payload TEXT NOT NULL,"
                           " collected_at TEXT NOT NULL, wide INTEGER);"
                           "INSERT INTO records (device, payload, collected_at, wide)"
                           " VALUES ('old', '00', '2026-01-01T00:00:00.000Z', 4096);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the store opens the same file, so that no handle of the test holds it.
    sqlite3_close(db);

    std::string error;
    auto store = qztd::makeStore("sqlite://" + path, kLayout, error);
    ASSERT_TRUE(store && store->open(error)) << error;
    commitAll(*store, "lane-1");
    expectExact(*store, "lane-1");
    std::vector<qztd::StoredRecord> old;
    // The value written as the integer 4096 must come back as an unsigned number from the changed
    // column.
    ASSERT_TRUE(store->records(0, 1, "old", old, error)) << error;
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(std::get<uint64_t>(old[0].fields[0].value), 4096u);

    // The column is TEXT now, holding the digits.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT max(wide) FROM records WHERE device = 'lane-1'", -1,
                                 &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // Text compares digit by digit, so the maximum is the largest value starting with 9. A numeric
    // maximum would be 18446744073709551615.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "9223372036854775808");
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(WideNumbers, PostgresqlKeepsEveryValueAndWidensAnOlderBigintColumn) {
    qzttest::PgServer pg;
    ASSERT_TRUE(pg.running()) << pg.error();
    PGconn* c = PQconnectdb(pg.url().c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK);
    // PQexec returns the result of the last command, or of the one that failed, so one status
    // check covers both.
    PGresult* r = PQexec(c,
                         "CREATE TABLE records (id BIGSERIAL PRIMARY KEY, device TEXT NOT NULL,"
                         " payload TEXT NOT NULL, collected_at TIMESTAMPTZ NOT NULL, wide BIGINT);"
                         "INSERT INTO records (device, payload, collected_at, wide)"
                         " VALUES ('old', '00', now(), 4096);");
    ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);

    std::string error;
    auto store = qztd::makeStore(pg.url(), kLayout, error);
    ASSERT_TRUE(store && store->open(error)) << error;
    commitAll(*store, "lane-1");
    expectExact(*store, "lane-1");
    std::vector<qztd::StoredRecord> old;
    ASSERT_TRUE(store->records(0, 1, "old", old, error)) << error;
    EXPECT_EQ(std::get<uint64_t>(old[0].fields[0].value), 4096u);

    // A number an SQL reader can compare and sum.
    r = PQexec(c, "SELECT max(wide)::text, pg_typeof(wide)::text FROM records GROUP BY 2");
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
    // GROUP BY 2 groups by the type name, which is the same for all rows, so there is one group.
    // Its maximum is numeric: as text, a value starting with 9 would win.
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "18446744073709551615");
    EXPECT_STREQ(PQgetvalue(r, 0, 1), "numeric");
    PQclear(r);
    PQfinish(c);
}

}  // namespace
