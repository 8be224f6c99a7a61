// Searches and counts in both back ends: the same records committed to an
// SQLite file and to a PostgreSQL server answer the same searches (filters,
// paging both ways) and the same counts (per hour of the device's time and
// of the collection time shifted into a site offset).
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <tuple>

#include "collector_support.h"
#include "record_query.h"
#include "render.h"
#include "store.h"

namespace {

using T = qztd::FieldSpec::Type;

const std::vector<qztd::FieldSpec> kLayout = {
    {"card", 0, 4, T::Number, 0},
    {"event", 4, 1, T::Byte, 0},
    {"passed_at", 5, 6, T::BcdTime, 0},
    {"fee", 11, 3, T::BcdAmount, 0},
};

// Record i: card 0xC0DE0000 + i % 7 (so cards repeat), an exit every third
// record with a fee, passed at 2027-01-02 08:00 plus i times 10 minutes.
std::string payload(int i) {
    const int minutes = i * 10;
    char text[40];
    std::snprintf(text, sizeof text, "%08X%02d2701%02d%02d%02d00%06d", 0xC0DE0000u + i % 7,
                  i % 3 == 2 ? 2 : 1, 2 + (8 * 60 + minutes) / 1440, (8 + minutes / 60) % 24,
                  minutes % 60, i % 3 == 2 ? 100 * i + 50 : 0);
    return text;
}

class Search : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string url = "sqlite://" + dir.file("r.db");
        if (GetParam() == "postgresql") {
            if (!pg.start()) {
                GTEST_SKIP() << "no PostgreSQL server: " << pg.error();
            }
            url = pg.url();
        }
        std::string error;
        store = qztd::makeStore(url, kLayout, error);
        ASSERT_TRUE(store && store->open(error)) << error;
        std::string reason;
        ASSERT_TRUE(store->claimDevice("lane-1", reason)) << reason;
        ASSERT_TRUE(store->claimDevice("lane-2", reason)) << reason;
        for (int i = 0; i < kCount; ++i) {
            qztd::StoredRecord r;
            const std::string p = payload(i);
            ASSERT_TRUE(store->commit(i % 2 ? "lane-2" : "lane-1", p,
                                      qztd::decodeFields(kLayout, p), r, error))
                << error;
            ids.push_back(r.id);
        }
    }

    std::vector<qztd::StoredRecord> search(const qztd::RecordQuery& q) {
        std::vector<qztd::StoredRecord> out;
        std::string error;
        EXPECT_TRUE(store->search(q, out, error)) << error;
        return out;
    }

    static constexpr int kCount = 40;
    qzttest::TempDir dir;
    qzttest::PgServer pg;
    std::unique_ptr<qztd::Store> store;
    std::vector<int64_t> ids;
};

TEST_P(Search, FindsByFieldDeviceAndTimeInEitherOrder) {
    qztd::RecordQuery byCard;
    byCard.equal.push_back({"card", uint64_t{0xC0DE0003}});
    std::vector<int64_t> want;
    for (int i = 3; i < kCount; i += 7) {
        want.push_back(ids[i]);
    }
    std::vector<int64_t> got;
    for (const auto& r : search(byCard)) {
        got.push_back(r.id);
        EXPECT_EQ(std::get<uint64_t>(r.fields[0].value), 0xC0DE0003u);
    }
    EXPECT_EQ(got, want);

    // Exits of lane-1, newest first, three at a time with `before`.
    qztd::RecordQuery exits;
    exits.equal.push_back({"event", uint64_t{2}});
    exits.device = "lane-1";
    exits.newestFirst = true;
    exits.limit = 3;
    want.clear();
    for (int i = kCount - 1; i >= 0; --i) {
        if (i % 3 == 2 && i % 2 == 0) {
            want.push_back(ids[i]);
        }
    }
    got.clear();
    for (int page = 0; page < 10; ++page) {
        auto rows = search(exits);
        for (const auto& r : rows) {
            got.push_back(r.id);
        }
        if (rows.size() < 3) {
            break;
        }
        exits.before = rows.back().id;
    }
    EXPECT_EQ(got, want);

    // On the device's time: from 09:00 (inclusive) to 10:00 (exclusive).
    qztd::RecordQuery hour;
    hour.timeColumn = "passed_at";
    hour.from = "2027-01-02T09:00:00";
    hour.to = "2027-01-02T10:00:00";
    got.clear();
    for (const auto& r : search(hour)) {
        got.push_back(r.id);
    }
    EXPECT_EQ(got, std::vector<int64_t>(ids.begin() + 6, ids.begin() + 12));

    // On the collection time: everything is from the last minutes; after
    // `after`, oldest first.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    qztd::RecordQuery recent;
    recent.from = qzttools::utcIsoText(now - 3600);
    recent.to = qzttools::utcIsoText(now + 3600);
    recent.after = ids[kCount - 5];
    got.clear();
    for (const auto& r : search(recent)) {
        got.push_back(r.id);
    }
    EXPECT_EQ(got, std::vector<int64_t>(ids.end() - 4, ids.end()));
    recent.to = recent.from;
    recent.from = qzttools::utcIsoText(now - 7200);
    EXPECT_TRUE(search(recent).empty());
}

TEST_P(Search, CountsPerBucketDeviceAndCodeInTheDatabase) {
    // Per hour of the device's time, by event, with the fees summed.
    qztd::StatsQuery q;
    q.filter.timeColumn = "passed_at";
    q.countBy = "event";
    q.sum = "fee";
    std::map<std::tuple<std::string, std::string, uint64_t>, std::pair<int64_t, int64_t>> want;
    for (int i = 0; i < kCount; ++i) {
        const std::string p = payload(i);
        const std::string bucket = "20" + p.substr(10, 2) + "-" + p.substr(12, 2) + "-" +
                                   p.substr(14, 2) + "T" + p.substr(16, 2);
        auto& cell = want[{bucket, i % 2 ? "lane-2" : "lane-1", i % 3 == 2 ? 2u : 1u}];
        cell.first += 1;
        cell.second += std::stoll(p.substr(22, 6));
    }
    std::vector<qztd::StatsCell> cells;
    std::string error;
    ASSERT_TRUE(store->stats(q, cells, error)) << error;
    std::map<std::tuple<std::string, std::string, uint64_t>, std::pair<int64_t, int64_t>> got;
    for (const auto& c : cells) {
        got[{c.bucket, c.device, std::get<uint64_t>(c.code)}] = {c.count, c.sum};
    }
    EXPECT_EQ(got, want);

    // Per day of the collection time in a site two hours east of UTC, one
    // stretch of that offset around now: all records, each lane's own.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    qztd::StatsQuery days;
    days.byDay = true;
    days.filter.from = qzttools::utcIsoText(now - 86400);
    days.filter.to = qzttools::utcIsoText(now + 86400);
    days.stretches = {{now - 86400, now + 86400, 7200}};
    ASSERT_TRUE(store->stats(days, cells, error)) << error;
    int64_t total = 0;
    const std::string today =
        qzttools::formatDateTime(qzttools::civilFromSeconds(now + 7200)).substr(0, 10);
    for (const auto& c : cells) {
        total += c.count;
        EXPECT_EQ(c.offset, 7200);
        // Near midnight the records may straddle two site days.
        EXPECT_TRUE(c.bucket == today || c.bucket < today) << c.bucket;
        EXPECT_TRUE(std::holds_alternative<std::monostate>(c.code));
    }
    EXPECT_EQ(total, kCount);
}

INSTANTIATE_TEST_SUITE_P(Backends, Search, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
