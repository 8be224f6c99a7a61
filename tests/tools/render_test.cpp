// The one rendering of record values for people, and its reading back: the
// search terms people type are the texts they were shown.
#include "render.h"

#include <gtest/gtest.h>

namespace {

using qzttools::FieldKind;
using qzttools::NumberFormat;
using qzttools::Presentation;
using qzttools::RawValue;

// Two decimals: the raw number counts hundredths, so 1371 is shown as 13.71.
Presentation money() {
    Presentation p;
    p.scale = 2;
    return p;
}
// Labels for codes 1 to 3 only, so that a code without one can be tested too.
Presentation events() {
    Presentation p;
    p.labels = {{1, "entry"}, {2, "exit"}, {3, "refused"}};
    return p;
}
// The number of digits comes from the field's length, two for each byte: 10 is 0A in one byte.
Presentation hex() {
    Presentation p;
    p.format = NumberFormat::Hex;
    return p;
}

// One row for both directions. The length is in bytes and sets the range and the hex width of the
// field.
struct Shown {
    FieldKind kind;
    size_t length;
    Presentation p;
    RawValue raw;
    const char* text;
};

// Each case is shown as `text` and `text` reads back as the same raw value.
TEST(Render, ShowsValuesAndReadsTheShownTextBack) {
    // The raw time has a T between date and time, the shown one a space. 5 hundredths need a zero
    // filled in, 0.05, and the largest 64-bit number keeps all its digits with a decimal point in
    // it.
    const Shown cases[] = {
        {FieldKind::BcdAmount, 3, money(), RawValue::of(1371), "13.71"},
        {FieldKind::BcdAmount, 3, money(), RawValue::of(5), "0.05"},
        {FieldKind::BcdAmount, 3, money(), RawValue::of(0), "0.00"},
        {FieldKind::Number, 2, Presentation{}, RawValue::of(65535), "65535"},
        {FieldKind::Byte, 1, events(), RawValue::of(2), "exit"},
        {FieldKind::Byte, 1, events(), RawValue::of(7), "7"},  // a code without a label
        {FieldKind::Number, 4, hex(), RawValue::of(0x00A1B2C3), "00A1B2C3"},
        {FieldKind::Number, 1, hex(), RawValue::of(10), "0A"},
        // Exact past 2^53, where a double would have rounded.
        {FieldKind::Number, 8, Presentation{}, RawValue::of(9007199254740993ull),
         "9007199254740993"},
        {FieldKind::Number, 8, hex(), RawValue::of(UINT64_MAX), "FFFFFFFFFFFFFFFF"},
        {FieldKind::Number, 8, money(), RawValue::of(UINT64_MAX), "184467440737095516.15"},
        {FieldKind::BcdTime, 6, Presentation{}, RawValue::of(std::string("2027-01-02T14:05:00")),
         "2027-01-02 14:05:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qzttools::renderValue(c.kind, c.length, c.p, c.raw), c.text);
        RawValue back;
        std::string reason;
        ASSERT_TRUE(qzttools::parseValueText(c.kind, c.length, c.p, c.text, back, reason))
            << reason;
        // Type, number and text are all compared, so a value read back as the wrong kind is caught
        // even if its number happens to agree.
        EXPECT_EQ(back.type, c.raw.type);
        EXPECT_EQ(back.number, c.raw.number);
        EXPECT_EQ(back.text, c.raw.text);
    }
    EXPECT_EQ(qzttools::renderValue(FieldKind::Byte, 1, events(), RawValue::none()), "");
    // The sign stands once, ahead of the whole amount.
    EXPECT_EQ(qzttools::formatScaled(int64_t{-1371}, 2), "-13.71");
}

// One direction only: these texts are accepted but are not what renderValue shows, so they cannot
// go into the table above.
TEST(Render, ReadsOtherSpellingsOfTheSameValue) {
    struct Case {
        FieldKind kind;
        size_t length;
        Presentation p;
        const char* text;
        RawValue raw;
    };
    // Missing decimals are filled with zeros on the right: 13.7 is 1370 and 13 is 1300, not 137 or
    // 13.
    const Case cases[] = {
        {FieldKind::Number, 4, hex(), "00a1b2c3", RawValue::of(0x00A1B2C3)},  // either case
        {FieldKind::Number, 4, hex(), "A1B2C3", RawValue::of(0x00A1B2C3)},    // leading zeros
        {FieldKind::BcdAmount, 3, money(), "13.7", RawValue::of(1370)},
        {FieldKind::BcdAmount, 3, money(), "13", RawValue::of(1300)},
        {FieldKind::BcdTime, 6, Presentation{}, "2027-01-02T14:05:00",
         RawValue::of(std::string("2027-01-02T14:05:00"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RawValue back;
        std::string reason;
        ASSERT_TRUE(qzttools::parseValueText(c.kind, c.length, c.p, c.text, back, reason));
        EXPECT_EQ(back.number, c.raw.number);
        EXPECT_EQ(back.text, c.raw.text);
    }
}

// The reason is matched in part, on the piece that tells the user what would be accepted.
TEST(Render, RefusesTextsThatShowNoValueOfTheField) {
    struct Case {
        FieldKind kind;
        size_t length;
        Presentation p;
        const char* text;
        const char* reason;
    };
    // The limits come from the length: 4 bytes are 8 hex digits, 3 BCD bytes are 6 decimal digits
    // and so 9999.99 with two decimals, one byte ends at 255. "0xA1" is short enough and fails on
    // its x; February 30 has the right form but does not exist.
    const Case cases[] = {
        {FieldKind::Number, 4, hex(), "00A1B2C3D", "at most 8"},  // longer than the field
        {FieldKind::Number, 4, hex(), "0xA1", "hex digits"},
        {FieldKind::BcdAmount, 3, money(), "13.711", "at most 2 digits"},
        {FieldKind::BcdAmount, 3, money(), "10000.00", "up to 9999.99"},
        {FieldKind::Byte, 1, events(), "leave", "one of entry, exit, refused"},
        {FieldKind::Byte, 1, Presentation{}, "256", "up to 255"},
        {FieldKind::Number, 2, Presentation{}, "-1", "whole number"},
        {FieldKind::Number, 2, Presentation{}, "", "whole number"},
        {FieldKind::BcdTime, 6, Presentation{}, "2027-02-30 10:00:00", "YYYY-MM-DD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RawValue back;
        std::string reason;
        EXPECT_FALSE(qzttools::parseValueText(c.kind, c.length, c.p, c.text, back, reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

TEST(SiteZone, ShowsInstantsWithTheOffsetInForceAcrossTheChanges) {
    // A zone with a summer change: one hour ahead of UTC in January, two in July.
    qzttools::SiteZone berlin;
    std::string reason;
    ASSERT_TRUE(berlin.load("Europe/Berlin", reason)) << reason;
    EXPECT_EQ(berlin.name(), "Europe/Berlin");
    std::string shown;
    // The fraction of a second is dropped in the shown text.
    ASSERT_TRUE(berlin.collectedText("2027-01-02T13:05:00.123Z", shown));
    EXPECT_EQ(shown, "2027-01-02T14:05:00+01:00");
    ASSERT_TRUE(berlin.collectedText("2027-07-02T13:05:00.000Z", shown));
    EXPECT_EQ(shown, "2027-07-02T15:05:00+02:00");
    EXPECT_FALSE(berlin.collectedText("yesterday", shown));

    // Local times: a skipped one (spring) maps to the jump, a repeated one
    // (autumn) to its first instant.
    int64_t utc = 0;
    // Clocks go from 02:00 to 03:00 at 01:00 UTC that day, so 02:30 does not exist and gives the
    // moment of the change.
    ASSERT_TRUE(qzttools::parseInstant("2027-03-28T02:30:00", berlin, utc, reason));
    EXPECT_EQ(qzttools::utcIsoText(utc), "2027-03-28T01:00:00.000Z");
    // 02:30 comes twice that night, at 00:30 UTC with +02:00 and at 01:30 UTC with +01:00; the
    // earlier one is taken.
    ASSERT_TRUE(qzttools::parseInstant("2027-10-31T02:30:00", berlin, utc, reason));
    EXPECT_EQ(qzttools::utcIsoText(utc), "2027-10-31T00:30:00.000Z");
    // A date alone means midnight at the site, which in winter is 23:00 UTC of the day before.
    ASSERT_TRUE(qzttools::parseInstant("2027-01-02", berlin, utc, reason));
    EXPECT_EQ(qzttools::utcIsoText(utc), "2027-01-01T23:00:00.000Z");
    // With an offset the text is an instant of its own.
    ASSERT_TRUE(qzttools::parseInstant("2027-01-02T14:05:00+05:30", berlin, utc, reason));
    // 14:05 less 5:30; the zone of the site plays no part.
    EXPECT_EQ(qzttools::utcIsoText(utc), "2027-01-02T08:35:00.000Z");
    ASSERT_TRUE(qzttools::parseInstant("2027-01-02T14:05:00Z", berlin, utc, reason));
    EXPECT_EQ(qzttools::utcIsoText(utc), "2027-01-02T14:05:00.000Z");
    qzttools::CivilTime local;
    // The other way round: an instant given in UTC comes back as the clock time at the site, an
    // hour later in January.
    ASSERT_TRUE(qzttools::parseSiteLocal("2027-01-02T14:05:00Z", berlin, local, reason));
    EXPECT_EQ(qzttools::formatDateTime(local), "2027-01-02 15:05:00");
    // Among these are an offset of a single digit, a month 13 and a time without a date.
    for (const char* bad : {"2027-01-02T14:05:00+1", "2027-13-01", "14:05", ""}) {
        EXPECT_FALSE(qzttools::parseInstant(bad, berlin, utc, reason)) << bad;
    }

    // One stretch per offset: the day of the spring change has two.
    int64_t from = 0, to = 0;
    // From midnight to midnight at the site, which is 23 hours on this day.
    ASSERT_TRUE(qzttools::parseInstant("2027-03-28T00:00:00", berlin, from, reason));
    ASSERT_TRUE(qzttools::parseInstant("2027-03-29T00:00:00", berlin, to, reason));
    auto stretches = berlin.stretches(from, to);
    ASSERT_EQ(stretches.size(), 2u);
    // Offsets are in seconds east of UTC. The stretches must join without a gap and end exactly at
    // the requested end.
    EXPECT_EQ(stretches[0].offset, 3600);
    EXPECT_EQ(stretches[1].offset, 7200);
    EXPECT_EQ(stretches[0].end, stretches[1].begin);
    EXPECT_EQ(stretches[1].end, to);
}

TEST(SiteZone, RefusesUnknownNamesAndFallsBackToTheHostsZone) {
    qzttools::SiteZone zone;
    std::string reason;
    EXPECT_FALSE(zone.load("Mars/Olympus_Mons", reason));
    EXPECT_NE(reason.find("Mars/Olympus_Mons"), std::string::npos);
    // The name a zone has before any load; a refused load must not change it.
    EXPECT_EQ(zone.name(), "UTC");  // unchanged
    ASSERT_TRUE(zone.load("", reason));
    // Which zone this is depends on the machine, so the test can ask no more than that it has a
    // name.
    EXPECT_FALSE(zone.name().empty());
    // 12600 seconds are 3:30 hours. The sign covers hours and minutes together; rounding the hours
    // down would give -04 instead.
    EXPECT_EQ(qzttools::offsetText(-12600), "-03:30");
}

}  // namespace
