// Tariff files: the case folders (tariff + stays + expected fees), the round
// trip block -> file -> block, and the errors of compiling a file.
#include "tariff.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <qztsdk/calmoney.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

using qzttools::Bytes;
using qzttools::CivilTime;
using qzttools::Tariff;

// An empty cell in the middle is kept as an empty string, but a trailing separator adds no cell:
// "a,b," gives two cells, and an empty line gives none.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::stringstream s(line);
    std::string cell;
    while (std::getline(s, cell, sep)) {
        out.push_back(cell);
    }
    return out;
}

// EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a text that
// does not parse, the test goes on with whatever is in t, marked as failed.
CivilTime timeOf(const std::string& text) {
    CivilTime t;
    EXPECT_TRUE(qzttools::parseDateTime(text, t)) << text;
    return t;
}

// Six nines, the highest number three BCD bytes can hold, mark an overflow here. tariffFee reports
// the same with a negative fee, and charge() turns both into the word "overflow", so the expected
// column has one spelling for it.
std::string amountText(const uint8_t* bcd) {
    long v = qzttools::bcdAmount(bcd);
    return v == 999999 ? "overflow" : qzttools::formatMoney(v);
}

// One stay of a case folder through the calculator: CalMoney, or Softcal
// when the row has an allowance.  Returns "fee" or "fee/waived".
std::string charge(const Tariff& t, const std::map<std::string, std::string>& row) {
    // at() throws when the column is missing, which fails the test instead of charging a stay with
    // made-up times.
    CivilTime in = timeOf(row.at("entry"));
    CivilTime out = timeOf(row.at("exit"));
    // The column is optional. A folder without it runs every stay with withdraw off, and values
    // other than "1" count as off too.
    bool withdraw = row.count("withdraw") && row.at("withdraw") == "1";
    // The presence of the column decides, not its value. The result then has a second part after
    // the slash, so a folder with an allowance column needs a waived column as well, or the texts
    // cannot match.
    if (!row.count("allowance")) {
        long fee = qzttools::tariffFee(t, in, out, withdraw);
        return fee < 0 ? "overflow" : qzttools::formatMoney(fee);
    }
    Bytes entry = qzttools::encodeClock(in);
    Bytes clock = qzttools::encodeClock(out);
    // The exit goes in as seven bytes, the weekday ahead of the six clock bytes, while the entry
    // is passed as the clock alone. Hence the offset of 1 in the copy below.
    uint8_t exit[7] = {static_cast<uint8_t>(qzttools::weekdayOf(out))};
    std::copy(clock.begin(), clock.begin() + 6, exit + 1);
    // Stays as it is for "all". 0xA is not a decimal digit, so this first byte cannot be mistaken
    // for a BCD count, and any other allowance overwrites all three bytes.
    uint8_t mian[3] = {0xA0, 0, 0};
    if (row.at("allowance") != "all") {
        std::vector<std::string> dhm = split(row.at("allowance"), ':');
        // Each part becomes one BCD byte: "1:2:30" gives 01 02 30. With fewer than three parts
        // at() throws; further parts would be ignored.
        for (int i = 0; i < 3; ++i) {
            mian[i] = qzttools::toBcd(std::stoi(dhm.at(static_cast<size_t>(i))));
        }
    }
    // A copy, since t is const and Softcal gets a plain pointer. Shorter blocks are filled up with
    // zeros to 134 bytes, which is where the calendar of mode 3 ends: 32 bytes ahead of it and 34
    // slots of 3.
    Bytes block = t.block;
    block.resize(134, 0);
    uint8_t pay[3] = {};
    uint8_t waived[3] = {};
    // The calculator's argument runs the other way round from the column: withdraw "1" is passed
    // as 0. The flag column is required in rows with an allowance, as at() and stoi throw without
    // a number.
    Softcal(static_cast<uchar>(t.mode), block.data(), mian, withdraw ? 0 : 1,
            static_cast<uchar>(std::stoi(row.at("flag"))), entry.data(), exit, pay, waived);
    return amountText(pay) + "/" + amountText(waived);
}

// A directory that cannot be opened gives an empty list, which the caller's check on the number of
// folders turns into a failure. Names starting with a dot are skipped; any other entry is taken
// for a case folder, so a loose file there fails to load.
std::vector<std::string> caseFolders() {
    std::vector<std::string> out;
    DIR* dir = opendir(TARIFF_CASES);
    if (dir == nullptr) {
        return out;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            out.push_back(e->d_name);
        }
    }
    closedir(dir);
    // readdir promises no order; sorting keeps the run and its messages the same on every machine.
    std::sort(out.begin(), out.end());
    return out;
}

// Every folder under cases/: its tariff compiles and every stay costs what
// the worked examples of the fee rules say.
TEST(TariffCases, EveryStayCostsTheExpectedFee) {
    std::vector<std::string> folders = caseFolders();
    // Without this a wrong TARIFF_CASES path would leave the loop without a turn. Ten is the least
    // that can cover the ten modes.
    ASSERT_GE(folders.size(), 10u);
    std::set<int> modes;
    bool allowance = false;
    for (const std::string& name : folders) {
        SCOPED_TRACE(name);
        std::string dir = std::string(TARIFF_CASES) + "/" + name;
        Tariff t;
        // A tariff that does not compile is reported and skipped, so the other folders are still
        // checked. Its mode is not entered in the set, so the count at the end fails too if no
        // other folder has that mode.
        try {
            t = qzttools::loadTariffFile(dir + "/tariff.toml");
        } catch (const qzttools::TariffError& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        modes.insert(t.mode);
        std::ifstream csv(dir + "/stays.csv");
        std::string line;
        // Fails for a missing stays.csv as well as for an empty one, and ends the whole test, not
        // just this folder.
        ASSERT_TRUE(std::getline(csv, line));
        std::vector<std::string> header = split(line, ',');
        int rows = 0;
        while (std::getline(csv, line)) {
            if (line.empty()) {
                continue;
            }
            std::vector<std::string> cells = split(line, ',');
            // Must come before the loop, which uses the same index for header and cells. A row
            // whose last cell is empty also stops here, because split() drops that cell.
            ASSERT_EQ(cells.size(), header.size()) << line;
            std::map<std::string, std::string> row;
            for (size_t i = 0; i < cells.size(); ++i) {
                row[header[i]] = cells[i];
            }
            allowance = allowance || row.count("allowance");
            std::string expected = row.at("fee") + (row.count("waived") ? "/" + row["waived"] : "");
            EXPECT_EQ(charge(t, row), expected) << line;
            ++rows;
        }
        // A file with nothing but its header line would otherwise pass without a single stay.
        EXPECT_GT(rows, 0);
    }
    EXPECT_EQ(modes.size(), 10u) << "a case folder for every mode";
    EXPECT_TRUE(allowance) << "a case folder for the free allowance";
}

// A random block the calculator accepts: every byte random, then the slice
// starts a mode reads made times of day and the units it repeats nonzero.
Bytes acceptedBlock(int mode, std::mt19937& rng) {
    Bytes b(qzttools::tariffBlockSize(mode));
    for (auto& x : b) {
        x = static_cast<uint8_t>(rng());
    }
    // Writes an hour from 00 to 23 and a minute from 00 to 59 as two BCD bytes at the given
    // offset.
    auto time = [&](int at) {
        b[at] = qzttools::toBcd(static_cast<int>(rng() % 24));
        b[at + 1] = qzttools::toBcd(static_cast<int>(rng() % 60));
    };
    switch (mode) {
        case 2:
            time(0);
            time(2);
            // About one block in three gets 0xFF, which is no BCD hour, in place of the third
            // start. The byte after it keeps its random value.
            if (rng() % 3 == 0) {
                b[4] = 0xFF;
            } else {
                time(4);
            }
            break;
        case 4:
            time(2);
            time(4);
            // Setting the lowest bit is enough to rule out 0 and leaves the other seven bits
            // random: 0x00 becomes 0x01 and 0x46 becomes 0x47.
            b[8] |= 1;
            b[13] |= 1;
            break;
        case 6:
            time(1);
            time(3);
            // These two are BCD, so setting a bit would not do: 0x0A would become 0x0B, still no
            // BCD number. They are drawn anew from 1 to 99.
            b[6] = qzttools::toBcd(1 + static_cast<int>(rng() % 99));
            b[10] = qzttools::toBcd(1 + static_cast<int>(rng() % 99));
            break;
        case 7:
            b[3] |= 1;
            break;
        default:
            // Modes 3, 5, 8, 9 and 10 get two times at offsets 1 and 3. Mode 1 keeps its block
            // fully random.
            if (mode != 1) {
                time(1);
                time(3);
            }
    }
    // Half of the mode 3 blocks get such a calendar; the others keep random bytes there, which the
    // text must carry through just as well.
    if (mode == 3 && rng() % 2) {
        // a calendar of real dates with gaps, as operators write it
        for (int slot = 0; slot < 34; ++slot) {
            uint8_t* d = b.data() + 32 + 3 * slot;
            bool empty = rng() % 3 == 0;
            d[0] = empty ? 0 : qzttools::toBcd(static_cast<int>(rng() % 100));
            d[1] = empty ? 0 : qzttools::toBcd(1 + static_cast<int>(rng() % 12));
            // Stops at 28 so that the day exists in every month, February included.
            d[2] = empty ? 0 : qzttools::toBcd(1 + static_cast<int>(rng() % 28));
        }
    }
    return b;
}

// show then compile gives back every bit the mode reads, and the bits it
// does not read really make no difference to the fee.
TEST(TariffRoundTrip, ShowThenCompileGivesTheBlockBack) {
    // The fixed seed makes a failure repeatable. mt19937 gives the same numbers everywhere, and
    // the code takes remainders instead of library distributions, whose results may differ between
    // platforms.
    std::mt19937 rng(20240506);
    const CivilTime entry = timeOf("2024-05-06 09:37:00");
    // Stays of 12 minutes, of 3:28 hours, over one midnight, and of more than three days.
    const char* exits[] = {"2024-05-06 09:49:00", "2024-05-06 13:05:00", "2024-05-07 02:10:00",
                           "2024-05-09 20:44:00"};
    for (int mode = 1; mode <= 10; ++mode) {
        for (int i = 0; i < 300; ++i) {
            Bytes block = acceptedBlock(mode, rng);
            std::string text = qzttools::showTariff(mode, block);
            Tariff back;
            try {
                back = qzttools::compileTariff(text);
            } catch (const qzttools::TariffError& e) {
                FAIL() << "mode " << mode << ": " << e.what() << "\n" << text;
            }
            // A mask with a 1 for each bit the mode reads. A block byte 0xB7 under the mask 0x0F
            // is expected back as 0x07.
            Bytes kept = qzttools::tariffKeptBits(mode, block);
            Bytes expected(block.size());
            for (size_t k = 0; k < block.size(); ++k) {
                expected[k] = block[k] & kept[k];
            }
            ASSERT_EQ(back.mode, mode);
            // every field explain reads by name exists, whatever the values
            ASSERT_EQ(qzttools::explainTariff(back).rfind("mode " + std::to_string(mode) + ", ", 0),
                      0u);
            ASSERT_EQ(qzttools::toHex(back.block), qzttools::toHex(expected)) << text;
            // Where the mask cleared something, the text has to tell the reader that bits were
            // left out.
            if (expected != block) {
                ASSERT_NE(text.find("# Not read by mode"), std::string::npos) << text;
            }
            if (i % 10 == 0) {
                // Keeps the full random block, with the bits that back has lost. Equal fees
                // therefore show that those bits do not count. Every tenth block is charged, 30
                // for each mode.
                Tariff original{mode, block};
                for (const char* exit : exits) {
                    ASSERT_EQ(qzttools::tariffFee(original, entry, timeOf(exit)),
                              qzttools::tariffFee(back, entry, timeOf(exit)))
                        << "mode " << mode << " exit " << exit << "\n"
                        << text;
                }
            }
        }
    }
}

// The valid text the error cases are made from. It ends inside [format], so a line appended to it
// belongs to that table, and a top-level field has to be put in front.
const char kMode7[] = R"(mode = 7
free_minutes = 10
first_period = 2
first_price = 5
unit = 1
unit_price = 2
grace_minutes = 5
[format]
scale = "units"
)";

// A file that cannot be opened gives an empty text; the replaced() calls made on it then report
// what they did not find.
std::string caseText(const std::string& name) {
    std::ifstream in(std::string(TARIFF_CASES) + "/" + name + "/tariff.toml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Changes the first match only. A missing text is a failure of its own, so a case whose edit no
// longer applies is not mistaken for one the compiler wrongly accepts.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Each error names the field at fault and, for a value, what is allowed.
TEST(TariffCompile, ErrorsNameTheField) {
    // The unedited text must compile, or the cases below could fail for a reason that has nothing
    // to do with their edit.
    ASSERT_NO_THROW(qzttools::compileTariff(kMode7));
    struct Case {
        const char* what;
        std::string text;
        const char* field;
        const char* says;
    };
    // The limits follow from one byte for each value: 255 for a binary count or price, 99 for two
    // BCD digits. The unit starts at 1.
    const Case cases[] = {
        {"unknown field", std::string(kMode7) + "fre_minutes = 3\n", "format.fre_minutes",
         "unknown field"},
        {"unknown top-level field", "colour = 1\n" + std::string(kMode7), "colour",
         "unknown field"},
        {"field of another mode", "daily_maximum = 5\n" + std::string(kMode7), "daily_maximum",
         "not a field of mode 7"},
        {"missing field", replaced(kMode7, "unit_price = 2\n", ""), "unit_price", "missing"},
        {"missing mode", replaced(kMode7, "mode = 7\n", ""), "mode", "missing"},
        {"mode out of range", replaced(kMode7, "mode = 7", "mode = 11"), "mode", "1 to 10"},
        {"count out of range", replaced(kMode7, "first_period = 2", "first_period = 256"),
         "first_period", "from 0 to 255"},
        {"unit of 0", replaced(kMode7, "unit = 1", "unit = 0"), "unit", "from 1 to 255"},
        {"BCD field out of range", replaced(kMode7, "grace_minutes = 5", "grace_minutes = 100"),
         "grace_minutes", "from 0 to 99"},
        {"price not in the price unit", replaced(kMode7, "unit_price = 2", "unit_price = 2.5"),
         "unit_price", "from 0 to 255 in whole units"},
        {"price too high", replaced(kMode7, "first_price = 5", "first_price = 256"), "first_price",
         "from 0 to 255"},
        {"not a number", replaced(kMode7, "first_price = 5", "first_price = nan"), "first_price",
         "must be a price"},
        {"wrong type", replaced(kMode7, "first_price = 5", "first_price = \"5\""), "first_price",
         "must be a price"},
        {"scale", replaced(kMode7, "scale = \"units\"", "scale = \"hundredths\""), "format.scale",
         "\"units\" or \"tenths\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            qzttools::compileTariff(c.text);
            ADD_FAILURE() << "compiled";
        } catch (const qzttools::TariffError& e) {
            EXPECT_EQ(e.field, c.field);
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// A file missing several fields names each of them, not only the first.
TEST(TariffCompile, NamesEveryMissingField) {
    // Both lines are taken out, and one error has to name both. The two searches are independent,
    // so the order in the message is left open.
    std::string text = replaced(replaced(kMode7, "unit_price = 2\n", ""), "first_price = 5\n", "");
    try {
        qzttools::compileTariff(text);
        ADD_FAILURE() << "compiled";
    } catch (const qzttools::TariffError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("first_price: missing ("), std::string::npos) << what;
        EXPECT_NE(what.find("unit_price: missing ("), std::string::npos) << what;
    }
}

// Errors of the kinds other modes bring: times, lists, rules, dates, and a
// raw value the calculator refuses.
TEST(TariffCompile, ErrorsOfTimesListsAndRawValues) {
    std::string mode1 =
        "mode = 1\nfree_minutes = 15\nday_price = 3\ncap = 100\n"
        "hour_prices = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, "
        "17, 18, 19, 20, 21, 22, 23, 24.5]\n[format]\nscale = \"tenths\"\n";
    Tariff t = qzttools::compileTariff(mode1);
    // In tenths a price is stored times ten, and list value n lands in byte n: the last one, 24.5,
    // is 245 in byte 24.
    EXPECT_EQ(t.block[1], 10) << "1 in tenths is 10";
    EXPECT_EQ(t.block[24], 245);
    EXPECT_EQ(t.block[28], 0x01);

    // The edits below rely on the exact wording of these case files, so rewording a tariff there
    // can break this test.
    std::string mode8 = caseText("mode8_slices");
    std::string mode2 = caseText("mode2_three_slices");
    std::string mode3 = caseText("mode3_calendar");
    struct Case {
        std::string text;
        const char* field;
        const char* says;
    };
    // 24.55 falls between two tenths, and 25.6 would be 256, one more than a byte holds. "24:00"
    // is refused as a time, whereas the raw 0x2400 gets past that check and is refused by the
    // calculator.
    const Case cases[] = {
        {replaced(mode1, ", 24.5]", "]"), "hour_prices", "a list of 24 prices"},
        {replaced(mode1, ", 24.5]", ", 24.55]"), "hour_prices",
         "value 24 must be a price from 0 to 25.5 in tenths"},
        {replaced(mode1, ", 24.5]", ", 25.6]"), "hour_prices", "value 24"},
        {replaced(mode8, "start = \"08:00\"", "start = \"24:00\""), "slice1.start",
         "\"00:00\" to \"23:59\""},
        {replaced(mode8, "start = \"08:00\"", "start = \"0x2400\""), "",
         "calculator refuses this block"},
        {replaced(mode8, "[options]", "[options]\nmove_entry = 1"), "options.move_entry",
         "true or false"},
        {replaced(mode2, "[\"highest_price\"]", "[\"cheapest\"]"), "crossing.overtime_rule",
         "a list of \"free\""},
        {replaced(mode2, "short_stay_below = \"1:00\"", "short_stay_below = \"1:60\""),
         "short_stay_below", "\"0:00\" to \"99:59\""},
        {replaced(mode3, "[\"2024-05-08\"]", "[\"2024-02-30\"]"), "calendar.holidays",
         "value 1 must be a date"},
        {replaced(mode3, "mode = 3", "mode = 3\nmode = 4"), "", "not a TOML file"},
    };
    for (const Case& c : cases) {
        try {
            qzttools::compileTariff(c.text);
            ADD_FAILURE() << "compiled:\n" << c.text;
        } catch (const qzttools::TariffError& e) {
            EXPECT_EQ(e.field, c.field) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

}  // namespace
