/*
 * Answers a controller's serial-style commands from state held in memory: pass records, card
 * lists, tariffs, setup items and a clock. Received bytes go through parseCommandFrame, whose
 * CommandFrame is given to Controller::handle; that looks the command up in handlers() and calls
 * one do... method, which checks the payload, reads or changes the members and returns a finished
 * frame built by answerFrame. A second result, the note, describes in words what was done. The
 * pass records form a queue with the oldest in front, shared by addRecord, setRecords and the
 * count, read, delete and init commands. The constructor runs a full reset, so a new object can
 * answer at once.
 */
#include "controller.h"

#include <cstdio>

namespace qztsim {

using qzttools::CivilTime;
using qzttools::PassRecord;
using qzttools::toHex;

namespace {

// Applies to m_information and m_tokens separately, so each can hold 1000 entries.
constexpr size_t kMaxListEntries = 1000;
constexpr int kBlockCount = 64;
constexpr size_t kBlockSize = 16;
// Templates are numbered from 1 to 16, unlike card blocks, which run from 0 to 63; the range
// checks differ accordingly.
constexpr uint8_t kTemplateCount = 16;
const char kFirmware[] = "QZTSIM 1.0";  // exactly 10 characters

// Reads the first four bytes as a card number, high byte first: 00 12 F4 E7 gives 0x0012F4E7.
// There is no length check here, so callers must have made sure of at least four bytes. The casts
// come before the shifts because a plain byte would be promoted to a signed int, which a top byte
// of 0x80 or more would overflow.
uint32_t cardOf(const Bytes& p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Pads to eight digits, so 0x00C0FFEE keeps its leading zeros in the notes.
std::string cardText(uint32_t card) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", card);
    return text;
}

}  // namespace

// Wraps a body as AC, kind, body, XOR of the body, sum of the body modulo 256, CA. The body 03 01
// gets the check bytes 02 and 04; an empty body gets 00 00. Neither the kind nor a length is
// covered by the checks, and no length is sent. The kinds used here are 0x01 for an unknown
// command, 0x02 for a status, 0x03 for data and 0x05 for a record.
Bytes answerFrame(uint8_t kind, const Bytes& body) {
    Bytes out{0xAC, kind};
    uint8_t x = 0;
    uint8_t s = 0;
    for (uint8_t b : body) {
        out.push_back(b);
        x ^= b;
        s = static_cast<uint8_t>(s + b);
    }
    out.push_back(x);
    out.push_back(s);
    out.push_back(0xCA);
    return out;
}

// Accepts a frame only if it is complete and exact; on false, out is left as it was. The long form
// is A5, three bytes each sent twice (the third is the command), a two-byte length with the high
// byte first, the payload, its XOR, its sum and 5A. With a and b as the first two doubled bytes,
// A5 a a b b 01 01 00 01 55 55 55 5A is command 0x01 with the payload 55: for a single byte both
// checks equal the byte itself.
bool parseCommandFrame(const Bytes& d, CommandFrame& out) {
    // The short form AA 55, alone or with two more bytes that are not looked at, stands for
    // command 0x22, so it ends in doDeleteRecord.
    if ((d.size() == 2 || d.size() == 4) && d[0] == 0xAA && d[1] == 0x55) {
        out.command = 0x22;
        out.payload.clear();
        return true;
    }
    // The size test has to come first: it keeps d.back() and the fixed indexes valid for empty or
    // short input. Twelve bytes is a frame without payload, nine before it and three after.
    if (d.size() < 12 || d[0] != 0xA5 || d.back() != 0x5A || d[1] != d[2] || d[3] != d[4] ||
        d[5] != d[6]) {
        return false;
    }
    size_t n = static_cast<size_t>(d[7]) * 256 + d[8];
    // An exact match is required, so surplus bytes are refused too. It also keeps every index
    // below, up to d[10 + n], inside the buffer.
    if (d.size() != n + 12) {
        return false;
    }
    uint8_t x = 0;
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) {
        x ^= d[9 + i];
        s = static_cast<uint8_t>(s + d[9 + i]);
    }
    if (d[9 + n] != x || d[10 + n] != s) {
        return false;
    }
    out.command = d[5];
    out.payload.assign(d.begin() + 9, d.begin() + 9 + static_cast<long>(n));
    return true;
}

// Maps command bytes to methods; the table is built once, on the first call. A command works only
// if it has an entry here: 0x18, 0x19 and 0x24 have none, so handle answers them as unknown.
const std::map<uint8_t, Controller::Handler>& Controller::handlers() {
    static const std::map<uint8_t, Handler> table = {
        {0x01, &Controller::doInit},
        {0x02, &Controller::doLoadTime},
        {0x03, &Controller::doReadTime},
        {0x04, &Controller::doWorkMode},
        {0x05, &Controller::doEquipmentOutput},
        {0x06, &Controller::doRecordCount},
        {0x07, &Controller::doReadRecord},
        {0x08, &Controller::doReadBlock},
        {0x09, &Controller::doWriteBlock},
        {0x0A, &Controller::doWriteInformation},
        {0x0B, &Controller::doDeleteInformation},
        {0x0C, &Controller::doReadInformation},
        {0x0D, &Controller::doWriteChargeTemplate},
        {0x0E, &Controller::doReadChargeTemplate},
        {0x0F, &Controller::doCardChargeModel},
        {0x10, &Controller::doReadIdNo},
        {0x11, &Controller::doPreToken},
        {0x12, &Controller::doSystemSetup},
        {0x13, &Controller::doReadManagerNo},
        {0x14, &Controller::doDevicePassword},
        {0x15, &Controller::doWriteManagerNo},
        {0x16, &Controller::doVoiceOrTitle},
        {0x17, &Controller::doRemoveToken},
        {0x1A, &Controller::doFeeByAic},
        {0x1B, &Controller::doWriteTollTx},
        {0x1C, &Controller::doReadTollTx},
        {0x1D, &Controller::doWriteDeviceNo},
        {0x1E, &Controller::doWriteAic},
        {0x1F, &Controller::doReadAic},
        {0x20, &Controller::doReadFirmware},
        {0x21, &Controller::doReadDeviceNo},
        {0x22, &Controller::doDeleteRecord},
        {0x23, &Controller::doSetIpAddress},
        {0x25, &Controller::doWriteAicExt},
        {0x26, &Controller::doReadAicExt},
    };
    return table;
}

Controller::Controller() {
    reset(true);
}

// Sets the clock to the host's local time and replaces the records with three samples; with
// everything set, it also puts the settings and lists back to their start values. m_capacity is
// not touched in either case.
void Controller::reset(bool everything) {
    setClock(qzttools::localNow());
    // Taken after setClock, so the samples lie 3 hours, 30 minutes and 10 minutes before the new
    // clock time. They are pushed oldest first because the front of the queue is what gets read
    // and deleted first.
    int64_t now = m_clockBase;
    auto at = [now](int64_t secondsAgo) { return qzttools::civilFromSeconds(now - secondsAgo); };
    m_records.clear();
    ++m_recordChanges;
    m_records.push_back(PassRecord{0x00A1B2C3, 0x01, at(3 * 3600), 1, 0, 0x01});
    m_records.push_back(PassRecord{0x00A1B2C3, 0x02, at(30 * 60), 2, 600, 0x01});
    m_records.push_back(PassRecord{0x0012F4E7, 0x01, at(10 * 60), 1, 0, 0x02});
    if (!everything) {
        return;
    }
    // Item 4 starts as 0xA5, which makes addRecord refuse records once the queue is full, until
    // doSystemSetup changes it to 0x5A.
    for (int k = 0; k < qzttools::kSetupItems; ++k) {
        m_setup[k] = (k == 0 || k == 2 || k == 6 || k == 7 || k == 8) ? 0x5A : 0xA5;
    }
    // These four replace what the loop has just written, so they must stay after it.
    m_setup[12] = 0x0F;
    m_setup[13] = 0x05;
    m_setup[14] = 0x08;
    m_setup[15] = 0x03;
    m_information.clear();
    m_information[0x0012F4E7] = Bytes{0x02, 0x25, 0x12, 0x31};  // monthly card, valid to 25-12-31
    m_tokens = {0x00C0FFEE};
    m_chargeTemplates.clear();
    m_chargeTemplates[1] = qzttools::sampleTariff();
    m_cardChargeModels = {{0x01, 1}};
    m_blocks.clear();
    m_managerNo = Bytes{0x00, 0x00, 0x00, 0x01};
    m_deviceNo = 1;
    m_password = Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    m_aic = Bytes{0x51, 0x5A, 0x54, 0x01, 0x00, 0x00, 0x10, 0x00,
                  0x24, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01};
    m_aicExt = Bytes(32, 0);
    for (size_t i = 0; i < m_aicExt.size(); ++i) {
        m_aicExt[i] = static_cast<uint8_t>(i);
    }
    m_tollTx.clear();
    m_networkAddresses.clear();
    m_ledTitle.clear();
    m_workMode = 0;
}

// Appends as the newest record. When the queue is full, setup item 4 decides: with 0x5A the oldest
// record makes room, with another value the new one is refused and nothing changes.
// m_recordChanges also moves on an overwrite, where the number of records stays the same.
Controller::AddResult Controller::addRecord(const PassRecord& record) {
    constexpr int kOverwriteItem = 4;
    AddResult result = AddResult::Added;
    if (m_records.size() >= m_capacity) {
        // The empty test matters for a capacity of 0, where the queue is full without having a
        // front to remove.
        if (m_setup[kOverwriteItem] != 0x5A || m_records.empty()) {
            return AddResult::RefusedFull;
        }
        m_records.pop_front();
        result = AddResult::OverwroteOldest;
    }
    m_records.push_back(record);
    ++m_recordChanges;
    return result;
}

// Takes the list as given, front as oldest, without comparing it with m_capacity.
void Controller::setRecords(std::deque<PassRecord> records) {
    m_records = std::move(records);
    ++m_recordChanges;
}

Bytes Controller::status(uint8_t code) const {
    return answerFrame(0x02, Bytes{code});
}
Bytes Controller::data(const Bytes& body) const {
    return answerFrame(0x03, body);
}

// Adds the whole seconds since setClock to the time set then. The steady clock is used for the
// difference, so a change of the host's wall clock does not move the simulated one.
CivilTime Controller::clockNow() const {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - m_clockSetAt)
                       .count();
    return qzttools::civilFromSeconds(m_clockBase + elapsed);
}

// The two members belong together: a new base with an old start instant would count the time
// already elapsed a second time.
void Controller::setClock(const CivilTime& t) {
    m_clockBase = qzttools::civilToSeconds(t);
    m_clockSetAt = std::chrono::steady_clock::now();
}

// Runs one command and returns the complete answer frame. The handlers check the payload length
// before they index into it, and on kBadLength or kBadValue they return before changing state or
// note, so note then keeps what the caller passed in. New handlers should keep that order.
Bytes Controller::handle(const CommandFrame& frame, std::string& note) {
    auto it = handlers().find(frame.command);
    if (it == handlers().end()) {
        char text[64];
        std::snprintf(text, sizeof text, "unknown command 0x%02X refused", frame.command);
        note = text;
        return answerFrame(0x01, Bytes{});
    }
    return (this->*(it->second))(frame.payload, note);
}

// The single byte chooses how much is cleared: 0x55 changes nothing, 0xBB empties the records,
// 0xCC empties the information and token lists, and 0x5A resets everything.
Bytes Controller::doInit(const Bytes& p, std::string& note) {
    if (p.size() != 1) {
        return status(kBadLength);
    }
    switch (p[0]) {
        case 0x55:
            note = "restart";
            break;
        case 0xBB:
            m_records.clear();
            ++m_recordChanges;
            note = "pass records cleared";
            break;
        case 0xCC:
            m_information.clear();
            m_tokens.clear();
            note = "information and token lists cleared";
            break;
        case 0x5A:
            // Unlike 0xBB, this does not leave the record queue empty: the three samples come
            // back, and the clock returns to the host's time.
            reset(true);
            note = "factory defaults restored";
            break;
        default:
            return status(kBadValue);
    }
    return status(kOk);
}

// The clock is set only once the payload has been decoded, so a refused time leaves it running as
// before.
Bytes Controller::doLoadTime(const Bytes& p, std::string& note) {
    if (p.size() != 6 && p.size() != 7) {
        return status(kBadLength);
    }
    CivilTime t;
    if (!qzttools::decodeClock(p, t)) {
        return status(kBadValue);
    }
    setClock(t);
    note = "clock set to " + qzttools::formatDateTime(t);
    return status(kOk);
}

Bytes Controller::doReadTime(const Bytes&, std::string& note) {
    CivilTime t = clockNow();
    note = "clock reads " + qzttools::formatDateTime(t);
    return data(qzttools::encodeClock(t));
}

// 0xA5 is stored as 0 (online) and 0x5A as 1 (offline); other values are refused.
Bytes Controller::doWorkMode(const Bytes& p, std::string& note) {
    if (p.size() != 1) {
        return status(kBadLength);
    }
    if (p[0] != 0xA5 && p[0] != 0x5A) {
        return status(kBadValue);
    }
    m_workMode = p[0] == 0xA5 ? 0 : 1;
    note = m_workMode == 0 ? "work mode: online" : "work mode: offline";
    return status(kOk);
}

// Moves nothing and stores nothing: the two bytes, action and sound, are only turned into the
// note. Both must be valid before the note is written; 0x21 0x83 gives "close the barrier, voice
// prompt 3".
Bytes Controller::doEquipmentOutput(const Bytes& p, std::string& note) {
    if (p.size() != 2) {
        return status(kBadLength);
    }
    static const char* const barrier[] = {"open the barrier", "close the barrier",
                                          "stop the barrier", "hold the barrier open",
                                          "release the barrier"};
    std::string action;
    // The range must match the five entries of barrier, since the offset from 0x20 is used as the
    // index.
    if (p[0] >= 0x20 && p[0] <= 0x24) {
        action = barrier[p[0] - 0x20];
    } else if (p[0] >= 0x30 && p[0] <= 0x36) {
        action = "indicator pattern " + std::to_string(p[0] - 0x30);
    } else if (p[0] == 0x4A) {
        action = "self test";
    } else {
        return status(kBadValue);
    }
    std::string sound;
    if (p[1] == 0x00) {
        sound = "silent";
    } else if (p[1] == 0x01) {
        sound = "beep";
    } else if (p[1] == 0x02) {
        sound = "alarm";
    } else if (p[1] >= 0x81 && p[1] <= 0x87) {
        sound = "voice prompt " + std::to_string(p[1] - 0x80);
    } else {
        return status(kBadValue);
    }
    note = "equipment output: " + action + ", " + sound;
    return status(kOk);
}

// Sends the count in a status frame, behind kOk and with the high byte first: 300 records give 01
// 2C.
Bytes Controller::doRecordCount(const Bytes&, std::string& note) {
    size_t n = m_records.size();
    note = std::to_string(n) + " records stored";
    return answerFrame(0x02, Bytes{kOk, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

// Sends the number of records, this one included, followed by the oldest record, which stays in
// the queue. Reading again returns the same record until doDeleteRecord or another change to the
// queue removes it. With no records the body is just 00 00, still in a frame of kind 0x05.
Bytes Controller::doReadRecord(const Bytes&, std::string& note) {
    size_t n = m_records.size();
    Bytes body{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    if (n == 0) {
        note = "no record stored";
        return answerFrame(0x05, body);
    }
    Bytes record = qzttools::encodeRecord(m_records.front());
    body.insert(body.end(), record.begin(), record.end());
    note = "oldest record sent (card " + cardText(m_records.front().card) + ")";
    return answerFrame(0x05, body);
}

// Removes whichever record is in front now and ignores the payload, so a second delete without a
// read in between takes the next record. An empty queue gives kNotFound and leaves m_recordChanges
// alone.
Bytes Controller::doDeleteRecord(const Bytes&, std::string& note) {
    if (m_records.empty()) {
        note = "no record to delete";
        return status(kNotFound);
    }
    m_records.pop_front();
    ++m_recordChanges;
    note = "oldest record deleted, " + std::to_string(m_records.size()) + " left";
    return status(kOk);
}

Bytes Controller::doReadBlock(const Bytes& p, std::string& note) {
    if (p.size() != 1) {
        return status(kBadLength);
    }
    if (p[0] >= kBlockCount) {
        return status(kBadValue);
    }
    // Uses find rather than the index operator so that reading creates no entry; a block never
    // written reads as 16 zero bytes.
    auto it = m_blocks.find(p[0]);
    Bytes block = it != m_blocks.end() ? it->second : Bytes(kBlockSize, 0);
    note = "card block " + std::to_string(p[0]) + " read";
    return data(block);
}

// Takes the block number and exactly 16 bytes, so every stored block has the full size that
// doReadBlock sends back.
Bytes Controller::doWriteBlock(const Bytes& p, std::string& note) {
    if (p.size() != 1 + kBlockSize) {
        return status(kBadLength);
    }
    if (p[0] >= kBlockCount) {
        return status(kBadValue);
    }
    m_blocks[p[0]] = Bytes(p.begin() + 1, p.end());
    note = "card block " + std::to_string(p[0]) + " written";
    return status(kOk);
}

// Stores up to 32 bytes under a four-byte card number, replacing an earlier entry. A payload of
// only the card number is valid and stores an empty entry, which still counts and can be found.
Bytes Controller::doWriteInformation(const Bytes& p, std::string& note) {
    if (p.size() < 4 || p.size() > 4 + 32) {
        return status(kBadLength);
    }
    uint32_t card = cardOf(p);
    // The limit holds only for new cards; an existing entry can still be replaced when the list is
    // full.
    if (m_information.count(card) == 0 && m_information.size() >= kMaxListEntries) {
        return status(kFull);
    }
    m_information[card] = Bytes(p.begin() + 4, p.end());
    note = "information stored for card " + cardText(card);
    return status(kOk);
}

Bytes Controller::doDeleteInformation(const Bytes& p, std::string& note) {
    if (p.size() != 4) {
        return status(kBadLength);
    }
    if (m_information.erase(cardOf(p)) == 0) {
        return status(kNotFound);
    }
    note = "information deleted for card " + cardText(cardOf(p));
    return status(kOk);
}

// Has two forms: an empty payload asks for the number of entries, four bytes ask for one card. The
// second answer repeats the card number in front of the stored bytes.
Bytes Controller::doReadInformation(const Bytes& p, std::string& note) {
    if (p.empty()) {
        size_t n = m_information.size();
        note = std::to_string(n) + " information entries";
        return data(Bytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    if (p.size() != 4) {
        return status(kBadLength);
    }
    auto it = m_information.find(cardOf(p));
    if (it == m_information.end()) {
        return status(kNotFound);
    }
    Bytes body(p.begin(), p.end());
    body.insert(body.end(), it->second.begin(), it->second.end());
    note = "information read for card " + cardText(it->first);
    return data(body);
}

// Takes a template number and 1 to 134 bytes, which are stored without a look at their content.
Bytes Controller::doWriteChargeTemplate(const Bytes& p, std::string& note) {
    if (p.size() < 2 || p.size() > 1 + 134) {
        return status(kBadLength);
    }
    if (p[0] < 1 || p[0] > kTemplateCount) {
        return status(kBadValue);
    }
    m_chargeTemplates[p[0]] = Bytes(p.begin() + 1, p.end());
    note = "charge template " + std::to_string(p[0]) + " stored";
    return status(kOk);
}

Bytes Controller::doReadChargeTemplate(const Bytes& p, std::string& note) {
    if (p.size() != 1) {
        return status(kBadLength);
    }
    // No range check is needed: only numbers 1 to 16 are ever stored, so others end as kNotFound.
    auto it = m_chargeTemplates.find(p[0]);
    if (it == m_chargeTemplates.end()) {
        return status(kNotFound);
    }
    Bytes body{p[0]};
    body.insert(body.end(), it->second.begin(), it->second.end());
    note = "charge template " + std::to_string(p[0]) + " read";
    return data(body);
}

// Links a card type (1 to 15) to a template number (1 to 16). Only the ranges are checked, not
// whether that template has been stored; after a full reset only template 1 is.
Bytes Controller::doCardChargeModel(const Bytes& p, std::string& note) {
    if (p.size() != 2) {
        return status(kBadLength);
    }
    if (p[0] < 1 || p[0] > 15 || p[1] < 1 || p[1] > kTemplateCount) {
        return status(kBadValue);
    }
    m_cardChargeModels[p[0]] = p[1];
    note = "card type " + std::to_string(p[0]) + " charged by template " + std::to_string(p[1]);
    return status(kOk);
}

Bytes Controller::doReadIdNo(const Bytes&, std::string& note) {
    note = "identity number read";
    return data(Bytes{0x51, 0x20, 0x24, 0x00, 0x00, 0x01});
}

Bytes Controller::doPreToken(const Bytes& p, std::string& note) {
    if (p.size() != 4) {
        return status(kBadLength);
    }
    // A card already listed is accepted even when the list is full, so repeating the command does
    // no harm.
    if (m_tokens.count(cardOf(p)) == 0 && m_tokens.size() >= kMaxListEntries) {
        return status(kFull);
    }
    m_tokens.insert(cardOf(p));
    note =
        "token " + cardText(cardOf(p)) + " added (" + std::to_string(m_tokens.size()) + " tokens)";
    return status(kOk);
}

Bytes Controller::doRemoveToken(const Bytes& p, std::string& note) {
    if (p.size() != 4) {
        return status(kBadLength);
    }
    if (m_tokens.erase(cardOf(p)) == 0) {
        return status(kNotFound);
    }
    note = "token " + cardText(cardOf(p)) + " removed (" + std::to_string(m_tokens.size()) +
           " tokens)";
    return status(kOk);
}

// Writes one setup item, or reads them all. On the wire items count from 1, in m_setup and in the
// note from 0: 05 5A sets item 4, which lets addRecord overwrite the oldest record.
Bytes Controller::doSystemSetup(const Bytes& p, std::string& note) {
    if (p.size() != 2) {
        return status(kBadLength);
    }
    // The read request has the same length as a write, so it must be recognised before the first
    // byte is taken as an item number.
    if (p[0] == 0xBB && p[1] == 0xCC) {
        note = "system setup read";
        return data(Bytes(m_setup, m_setup + qzttools::kSetupItems));
    }
    if (p[0] < 1 || p[0] > qzttools::kSetupItems) {
        return status(kBadValue);
    }
    int item = p[0] - 1;
    // Items not marked isByte are switches and take only 0xA5 or 0x5A; the others accept any byte.
    if (!qzttools::setupItem(item).isByte && p[1] != 0xA5 && p[1] != 0x5A) {
        return status(kBadValue);
    }
    m_setup[item] = p[1];
    note = "setup item " + std::to_string(item) + " (" + qzttools::setupItem(item).name +
           ") set to " + toHex(&p[1], 1);
    return status(kOk);
}

Bytes Controller::doReadManagerNo(const Bytes&, std::string& note) {
    note = "manager number read";
    return data(m_managerNo);
}

Bytes Controller::doWriteManagerNo(const Bytes& p, std::string& note) {
    if (p.size() != 4) {
        return status(kBadLength);
    }
    m_managerNo = p;
    note = "manager number set to " + toHex(p);
    return status(kOk);
}

Bytes Controller::doDevicePassword(const Bytes& p, std::string& note) {
    if (p.size() != 6) {
        return status(kBadLength);
    }
    m_password = p;
    // The note leaves out the new bytes, whereas doWriteManagerNo prints its number.
    note = "device password changed";
    return status(kOk);
}

// After the prefix 52 52, the third byte decides: 0xA4 sets the LED title from the remaining 0 to
// 64 bytes, none of them clearing it; any other value is a voice number whose remaining bytes
// appear only in the note.
Bytes Controller::doVoiceOrTitle(const Bytes& p, std::string& note) {
    if (p.size() < 3 || p[0] != 0x52 || p[1] != 0x52) {
        return status(kBadLength);
    }
    if (p[2] == 0xA4) {
        if (p.size() > 3 + 64) {
            return status(kBadLength);
        }
        m_ledTitle.assign(p.begin() + 3, p.end());
        note = "LED title set to \"" + std::string(m_ledTitle.begin(), m_ledTitle.end()) + "\"";
        return status(kOk);
    }
    note = "plays voice " + toHex(&p[2], 1);
    // Without this test, &p[3] would index past the end of a three-byte payload.
    if (p.size() > 3) {
        note += " with " + toHex(&p[3], p.size() - 3, true);
    }
    return status(kOk);
}

// Takes two six-byte times, entry then exit, and returns the fee of the stay. The tariff is fixed
// here; the stored charge templates play no part in it.
Bytes Controller::doFeeByAic(const Bytes& p, std::string& note) {
    if (p.size() != 12) {
        return status(kBadLength);
    }
    CivilTime in;
    CivilTime out;
    if (!qzttools::decodeClock(Bytes(p.begin(), p.begin() + 6), in) ||
        !qzttools::decodeClock(Bytes(p.begin() + 6, p.end()), out)) {
        return status(kBadValue);
    }
    // Rounds up to started minutes: 15:01 is 901 seconds, (901 + 59) / 60 = 16 minutes, which is
    // past the free time and costs one hour, 200.
    int64_t minutes = (qzttools::civilToSeconds(out) - qzttools::civilToSeconds(in) + 59) / 60;
    if (minutes < 0) {
        return status(kBadValue);
    }
    // 15 minutes free, then 2.00 per started hour, at most 9999.99.
    long fee = minutes <= 15 ? 0 : static_cast<long>((minutes + 59) / 60) * 200;
    // The cap keeps fee / 10000 within two digits: 5000 started hours would give 1000000 and are
    // sent as 999999.
    if (fee > 999999) {
        fee = 999999;
    }
    note =
        "fee of a stay of " + std::to_string(minutes) + " minutes: " + qzttools::formatMoney(fee);
    // One byte per pair of decimal digits, highest first: 123456 is split into 12, 34 and 56.
    return data(Bytes{qzttools::toBcd(static_cast<int>(fee / 10000)),
                      qzttools::toBcd(static_cast<int>(fee / 100 % 100)),
                      qzttools::toBcd(static_cast<int>(fee % 100))});
}

// An empty payload is refused, which lets doReadTollTx take an empty m_tollTx to mean that nothing
// is stored.
Bytes Controller::doWriteTollTx(const Bytes& p, std::string& note) {
    if (p.empty() || p.size() > 64) {
        return status(kBadLength);
    }
    m_tollTx = p;
    note = "toll transaction stored";
    return status(kOk);
}

Bytes Controller::doReadTollTx(const Bytes&, std::string& note) {
    note = m_tollTx.empty() ? "no toll transaction stored" : "toll transaction read";
    return data(m_tollTx);
}

Bytes Controller::doWriteDeviceNo(const Bytes& p, std::string& note) {
    if (p.size() != 1) {
        return status(kBadLength);
    }
    m_deviceNo = p[0];
    note = "device number set to " + std::to_string(p[0]);
    return status(kOk);
}

Bytes Controller::doReadDeviceNo(const Bytes&, std::string& note) {
    note = "device number read";
    return data(Bytes{m_deviceNo});
}

Bytes Controller::doWriteAic(const Bytes& p, std::string& note) {
    if (p.empty() || p.size() > 64) {
        return status(kBadLength);
    }
    m_aic = p;
    note = "AIC data stored";
    return status(kOk);
}

Bytes Controller::doReadAic(const Bytes&, std::string& note) {
    note = "AIC data read";
    return data(m_aic);
}

// Replaces the whole value, so a later read returns as many bytes as were written last, not the 32
// of the start value.
Bytes Controller::doWriteAicExt(const Bytes& p, std::string& note) {
    if (p.empty() || p.size() > 128) {
        return status(kBadLength);
    }
    m_aicExt = p;
    note = "extended AIC data stored";
    return status(kOk);
}

Bytes Controller::doReadAicExt(const Bytes&, std::string& note) {
    note = "extended AIC data read";
    return data(m_aicExt);
}

Bytes Controller::doReadFirmware(const Bytes&, std::string& note) {
    note = "firmware information read";
    Bytes body{kOk};
    // Copies by length, so the terminating zero is not sent; kFirmware must therefore never be
    // shorter than kFirmwareSize.
    body.insert(body.end(), kFirmware, kFirmware + qzttools::kFirmwareSize);
    return answerFrame(0x02, body);  // 16 bytes: status and 10 data bytes
}

// Expects device address, device port, host address and host port, the ports with the high byte
// first: 1F 90 is 31 * 256 + 144 = 8080. The bytes are only stored and described; no connection is
// changed here.
Bytes Controller::doSetIpAddress(const Bytes& p, std::string& note) {
    if (p.size() != 12) {
        return status(kBadLength);
    }
    m_networkAddresses = p;
    char text[160];
    std::snprintf(text, sizeof text,
                  "network addresses set: device %d.%d.%d.%d:%d, host %d.%d.%d.%d:%d", p[0], p[1],
                  p[2], p[3], p[4] * 256 + p[5], p[6], p[7], p[8], p[9], p[10] * 256 + p[11]);
    note = text;
    return status(kOk);
}

}  // namespace qztsim
