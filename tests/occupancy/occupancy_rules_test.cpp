// Which records count for a zone, and which zone configurations `qztd
// check` refuses, each with its line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "collector_support.h"
#include "occupancy/zone_config.h"
#include "occupancy/zone_store.h"

namespace {

using qztocc::Direction;
using qztocc::LaneConfig;

// The keys are the decoded byte value written as decimal text. The rule table below also uses 9,
// which has no entry here, as the value that must count for nothing.
const std::map<std::string, std::string> kLabels = {
    {"1", "entry"}, {"2", "exit"}, {"3", "refused"}};

// The decoded fields of one record. The card number stands in front of the event, so a rule that
// took the first field instead of looking for "event" by name would read 7, which has no label.
std::vector<qztd::DecodedField> eventField(qztd::FieldValue v) {
    return {{"card", uint64_t{7}}, {"event", v}};
}

TEST(ZoneRule, CountsByTheLabelAndSkipsEverythingElse) {
    // `delta` is the expected change to the zone's count, with 0 standing for no change.
    // `withField` says whether the lane reads the event field, and `event` is what the record
    // holds there.
    struct Case {
        const char* what;
        Direction direction;
        bool withField;
        qztd::FieldValue event;
        int64_t delta;
    };
    // A fixed lane without a field counts each record by its direction alone, so the entry lane
    // gives +1 even for event 2 and the exit lane gives -1 even for event 1. Once a field is set,
    // the label can veto the count: event 3 is "refused" and gives 0 on an entry lane too.
    // std::monostate is the decoded value of a record that ends before the field.
    const Case cases[] = {
        {"field lane, entry", Direction::Field, true, uint64_t{1}, 1},
        {"field lane, exit", Direction::Field, true, uint64_t{2}, -1},
        {"field lane, refused card", Direction::Field, true, uint64_t{3}, 0},
        {"field lane, unlabelled value", Direction::Field, true, uint64_t{9}, 0},
        {"field lane, record too short", Direction::Field, true, std::monostate{}, 0},
        {"entry lane without a field", Direction::Entry, false, uint64_t{2}, 1},
        {"exit lane without a field", Direction::Exit, false, uint64_t{1}, -1},
        {"entry lane, refused card", Direction::Entry, true, uint64_t{3}, 0},
        {"entry lane, a pass", Direction::Entry, true, uint64_t{1}, 1},
        {"exit lane, a pass", Direction::Exit, true, uint64_t{2}, -1},
    };
    for (const auto& c : cases) {
        LaneConfig lane;
        lane.device = "lane-1";
        lane.zone = "north";
        lane.direction = c.direction;
        // Without a field, the lane keeps its default empty field and labels, which is how the
        // rule knows it has nothing to look up.
        if (c.withField) {
            lane.field = "event";
            lane.labels = kLabels;
        }
        qztd::ZoneChange change = qztocc::zoneChangeOf(lane, eventField(c.event));
        // When any() is false the delta is taken as 0, so the "counts for nothing" cases need no
        // separate check.
        EXPECT_EQ(change.any() ? change.delta : 0, c.delta) << c.what;
        if (change.any()) {
            EXPECT_EQ(change.zone, "north") << c.what;
        }
    }
}

// What the collector applies: lanes of no zone change nothing, and a fixed
// lane finds the layout's labelled field by itself.
TEST(ZoneRule, RulesReadFromTheDocument) {
    // Neither device has a direction_field. The tests pass in fields that are already decoded, so
    // offset and type play no part here; the labels do.
    const char* text = R"(
[[layout.field]]
name = "event"
offset = 4
type = "byte"
labels = { 1 = "entry", 2 = "exit", 3 = "refused" }
[[zone]]
name = "north"
capacity = 10
[[device]]
name = "in"
zone = "north"
direction = "entry"
[[device]]
name = "other"
)";
    qztocc::ZoneRules rules(toml::parse(text));
    EXPECT_EQ(rules.changeOf("in", eventField(uint64_t{1})).delta, 1);
    // This holds only if the rules found the labels without being told the field: by direction
    // alone, value 3 would count as an entry.
    EXPECT_FALSE(rules.changeOf("in", eventField(uint64_t{3})).any());
    EXPECT_FALSE(rules.changeOf("other", eventField(uint64_t{1})).any());
    EXPECT_FALSE(rules.changeOf("unknown", eventField(uint64_t{1})).any());
}

// The zone changes of a batch go into its one transaction, summed per zone
// (PostgreSQL changes a row once per statement); an item left out of the
// batch (its device not held) changes nothing; corrections read back.
TEST(ZoneCount, BatchChangesItsZonesInItsTransaction) {
    qzttest::PgServer pg;
    ASSERT_TRUE(pg.running()) << pg.error();
    qzttest::TempDir dir;
    // The same steps run on SQLite and on PostgreSQL. The expected totals rely on each store
    // starting empty.
    for (const std::string& url : {"sqlite://" + dir.file("r.db"), pg.url()}) {
        std::string error;
        auto store = qztd::makeStore(url, {}, error);
        ASSERT_TRUE(store && store->open(error)) << url << ": " << error;
        std::string reason;
        // Only "in" and "out" are claimed. "elsewhere" is left unclaimed on purpose, so that its
        // item drops out of the batch below.
        ASSERT_TRUE(store->claimDevice("in", reason)) << reason;
        ASSERT_TRUE(store->claimDevice("out", reason)) << reason;
        auto item = [](const std::string& device, const std::string& zone, int64_t delta) {
            qztd::CommitItem i;
            i.device = device;
            i.payload = "01";
            // An empty zone name with delta 0 is a record that changes no zone.
            i.zone = {zone, delta};
            return i;
        };
        // North gets 1 + 1 - 1 = 1 and south gets 1. If the item of "elsewhere" were counted as
        // well, north would be 2.
        std::vector<qztd::CommitItem> batch{item("in", "north", 1),        item("in", "north", 1),
                                            item("out", "north", -1),      item("in", "south", 1),
                                            item("elsewhere", "north", 1), item("out", "", 0)};
        ASSERT_TRUE(store->commitBatch(batch, error)) << url << ": " << error;
        // Index 4 is the item of "elsewhere". The batch as a whole still succeeds; the item is
        // only marked as not committed.
        EXPECT_FALSE(batch[4].committed);

        auto zones = qztocc::makeZoneStore(url);
        ASSERT_TRUE(zones && zones->open(error)) << url << ": " << error;
        std::vector<qztocc::ZoneRow> rows;
        ASSERT_TRUE(zones->list(rows, error)) << error;
        // Comparing whole maps ignores the order of the rows and also fails on an extra one, such
        // as a row with an empty name made by the last item.
        std::map<std::string, int64_t> count;
        for (const auto& r : rows) {
            count[r.name] = r.occupied;
        }
        EXPECT_EQ(count, (std::map<std::string, int64_t>{{"north", 1}, {"south", 1}})) << url;

        int64_t before = 0;
        // `before` receives the count that the correction replaced, here the 1 from the batch.
        ASSERT_TRUE(zones->set("north", 40, qztd::utcNow(), before, error)) << error;
        EXPECT_EQ(before, 1);
        // A later pass has to build on the correction: 40 - 1 = 39.
        std::vector<qztd::CommitItem> after{item("out", "north", -1)};
        ASSERT_TRUE(store->commitBatch(after, error)) << error;
        ASSERT_TRUE(zones->list(rows, error)) << error;
        // `rows` is passed in again still holding the first listing, so list() has to replace its
        // contents, with north ahead of south.
        EXPECT_EQ(rows[0].name, "north");
        EXPECT_EQ(rows[0].occupied, 39) << url;
    }
}

// `qztd check` itself: exit 2 and "FILE:LINE: reason" for each bad config.
class ZoneCheck : public ::testing::Test {
protected:
    // Runs the check on `text`; returns the exit status, the output in `out`.
    int check(const std::string& text, std::string& out) {
        const std::string path = dir.file("qztd.toml");
        // The temporary stream is destroyed at the end of this statement, which writes out and
        // closes the file before the process below reads it.
        std::ofstream(path) << text;
        pid_t pid = qzttest::spawnProcess({QZTD_PATH, "check", "--config", path}, dir.file("out"),
                                          dir.file("out"));
        int status = qzttest::stopProcess(pid, 0, std::chrono::seconds(10));
        std::ifstream in(dir.file("out"));
        std::stringstream s;
        s << in.rdbuf();
        out = s.str();
        // A test calls this several times in one directory, so the output goes away before the
        // next run could be mistaken for it.
        std::remove(dir.file("out").c_str());
        return status;
    }
    qzttest::TempDir dir;
};

// Fifteen lines that are valid by themselves. The cases need "sign" as the only board, "event" as
// a field with labels and "lane" as one without.
const std::string kBase = R"([store]
url = "sqlite:///tmp/occupancy-check.db"
[[board]]
name = "sign"
address = "127.0.0.1"
port = 6000
[[layout.field]]
name = "event"
offset = 4
type = "byte"
labels = { 1 = "entry", 2 = "exit", 3 = "refused" }
[[layout.field]]
name = "lane"
offset = 11
type = "byte"
)";
const std::string kZone = "[[zone]]\nname = \"north\"\ncapacity = 10\n";
// In TOML a key belongs to the table opened last, so lines that a case adds after kDevice become
// keys of the lane, and lines added after kZone become keys of the zone.
const std::string kDevice = "[[device]]\nname = \"in\"\naddress = \"127.0.0.1\"\nport = 5000\n";

TEST_F(ZoneCheck, RefusesBadZonesAndLanesWithTheirLines) {
    struct Case {
        std::string what;
        std::string text;    // after kBase
        std::string marker;  // the error's line is the first line holding it
        std::string reason;
    };
    const Case cases[] = {
        {"a zone without capacity", "[[zone]]\nname = \"north\"\n" + kDevice, "[[zone]]",
         "has no capacity"},
        {"a zone's boards naming no board", kZone + "boards = [\"sign\", \"nowhere\"]\n" + kDevice,
         "boards =", "names no [[board]] \"nowhere\""},
        {"a lane's board naming no board",
         kZone + kDevice + "zone = \"north\"\ndirection = \"entry\"\nboard = \"nowhere\"\n",
         "board = \"nowhere\"", "names no [[board]]"},
        {"a lane naming an unknown zone",
         kZone + kDevice + "zone = \"south\"\ndirection = \"entry\"\n", "zone = \"south\"",
         "unknown zone \"south\""},
        {"direction field without direction_field",
         kZone + kDevice + "zone = \"north\"\ndirection = \"field\"\n", "direction = \"field\"",
         "needs direction_field"},
        {"direction_field without entry and exit labels",
         kZone + kDevice + "zone = \"north\"\ndirection = \"field\"\ndirection_field = \"lane\"\n",
         "direction_field", "no \"entry\" and \"exit\" labels"},
    };
    for (const auto& c : cases) {
        const std::string text = kBase + c.text;
        int line = 1;
        size_t at = text.find(c.marker, kBase.size());
        ASSERT_NE(at, std::string::npos) << c.what;
        for (size_t i = 0; i < at; ++i) {
            line += text[i] == '\n' ? 1 : 0;
        }
        std::string out;
        EXPECT_EQ(check(text, out), 2) << c.what << ": " << out;
        const std::string place = dir.file("qztd.toml") + ":" + std::to_string(line) + ": ";
        EXPECT_NE(out.find(place), std::string::npos) << c.what << ": " << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << c.what << ": " << out;
    }
    // And the same zone written well passes.
    std::string out;
    // This uses the settings refused above, each with a name that exists: the board "sign", the
    // zone "north" and the labelled field "event".
    EXPECT_EQ(check(kBase + kZone + "boards = [\"sign\"]\nreset_at = \"03:00\"\n" + kDevice +
                        "zone = \"north\"\ndirection = \"field\"\ndirection_field = \"event\"\n"
                        "board = \"sign\"\n",
                    out),
              0)
        << out;
}

}  // namespace
