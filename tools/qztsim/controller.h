// A simulated parking controller: parses command frames, keeps the device
// state and builds the answer frames.
#ifndef QZT_TOOLS_QZTSIM_CONTROLLER_H
#define QZT_TOOLS_QZTSIM_CONTROLLER_H

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "../common/layout.h"

namespace qztsim {

using qzttools::Bytes;

// Status codes of the simulated controller (the status byte of a kind-0x02
// answer).
enum Status : uint8_t {
    kOk = 0x88,
    kBadLength = 0xE0,  // payload of the wrong size
    kBadValue = 0xE1,   // a field out of range, or an unknown sub-command
    kNotFound = 0xE2,   // no such entry, or nothing stored
    kFull = 0xE3,       // the list is full
};

// Answer frame: AC kind body xor sum CA, the two check bytes over the body.
Bytes answerFrame(uint8_t kind, const Bytes& body);

// One command frame as received.
struct CommandFrame {
    uint8_t command = 0;
    Bytes payload;
};

// Reads a command frame (A5 pt pt ver ver cmd cmd lenHi lenLo data xor sum 5A)
// or one of the two record-deletion frames AA 55 [addr addr], which read as
// command 0x22.  False for anything else.
bool parseCommandFrame(const Bytes& datagram, CommandFrame& out);

class Controller {
public:
    Controller();

    // The answer frame for one command, and a short description of what the
    // controller did.
    Bytes handle(const CommandFrame& frame, std::string& note);

    // Read access for tests of the simulator itself.
    size_t recordCount() const { return m_records.size(); }

    // Pass traffic (--passes, --pass-rate, --capacity, --state).
    enum class AddResult { Added, OverwroteOldest, RefusedFull };
    // A new pass.  When the queue holds `capacity` records, setup item 4
    // ("overwrite oldest record when full") decides: on, the oldest record is
    // dropped to make room; off, the new pass is refused.
    AddResult addRecord(const qzttools::PassRecord& record);
    void setCapacity(size_t capacity) { m_capacity = capacity; }
    const std::deque<qzttools::PassRecord>& records() const { return m_records; }
    void setRecords(std::deque<qzttools::PassRecord> records);
    // Counts every change of the record queue, so the owner knows when to
    // save it.
    uint64_t recordChanges() const { return m_recordChanges; }

private:
    using Handler = Bytes (Controller::*)(const Bytes& payload, std::string& note);
    static const std::map<uint8_t, Handler>& handlers();

    Bytes status(uint8_t code) const;
    Bytes data(const Bytes& body) const;

    qzttools::CivilTime clockNow() const;
    void setClock(const qzttools::CivilTime& t);
    void reset(bool everything);

    Bytes doInit(const Bytes& p, std::string& note);
    Bytes doLoadTime(const Bytes& p, std::string& note);
    Bytes doReadTime(const Bytes& p, std::string& note);
    Bytes doWorkMode(const Bytes& p, std::string& note);
    Bytes doEquipmentOutput(const Bytes& p, std::string& note);
    Bytes doRecordCount(const Bytes& p, std::string& note);
    Bytes doReadRecord(const Bytes& p, std::string& note);
    Bytes doDeleteRecord(const Bytes& p, std::string& note);
    Bytes doReadBlock(const Bytes& p, std::string& note);
    Bytes doWriteBlock(const Bytes& p, std::string& note);
    Bytes doWriteInformation(const Bytes& p, std::string& note);
    Bytes doDeleteInformation(const Bytes& p, std::string& note);
    Bytes doReadInformation(const Bytes& p, std::string& note);
    Bytes doWriteChargeTemplate(const Bytes& p, std::string& note);
    Bytes doReadChargeTemplate(const Bytes& p, std::string& note);
    Bytes doCardChargeModel(const Bytes& p, std::string& note);
    Bytes doReadIdNo(const Bytes& p, std::string& note);
    Bytes doPreToken(const Bytes& p, std::string& note);
    Bytes doSystemSetup(const Bytes& p, std::string& note);
    Bytes doReadManagerNo(const Bytes& p, std::string& note);
    Bytes doDevicePassword(const Bytes& p, std::string& note);
    Bytes doWriteManagerNo(const Bytes& p, std::string& note);
    Bytes doVoiceOrTitle(const Bytes& p, std::string& note);
    Bytes doRemoveToken(const Bytes& p, std::string& note);
    Bytes doFeeByAic(const Bytes& p, std::string& note);
    Bytes doWriteTollTx(const Bytes& p, std::string& note);
    Bytes doReadTollTx(const Bytes& p, std::string& note);
    Bytes doWriteDeviceNo(const Bytes& p, std::string& note);
    Bytes doWriteAic(const Bytes& p, std::string& note);
    Bytes doReadAic(const Bytes& p, std::string& note);
    Bytes doReadFirmware(const Bytes& p, std::string& note);
    Bytes doReadDeviceNo(const Bytes& p, std::string& note);
    Bytes doSetIpAddress(const Bytes& p, std::string& note);
    Bytes doWriteAicExt(const Bytes& p, std::string& note);
    Bytes doReadAicExt(const Bytes& p, std::string& note);

    // Clock: the value last set and the moment it was set.
    int64_t m_clockBase = 0;
    std::chrono::steady_clock::time_point m_clockSetAt;

    std::deque<qzttools::PassRecord> m_records;
    size_t m_capacity = 65535;  // the record count travels in two bytes
    uint64_t m_recordChanges = 0;
    uint8_t m_setup[qzttools::kSetupItems] = {};
    std::map<uint32_t, Bytes> m_information;  // card number -> data
    std::set<uint32_t> m_tokens;              // card numbers
    std::map<uint8_t, Bytes> m_chargeTemplates;
    std::map<uint8_t, uint8_t> m_cardChargeModels;  // card type -> template
    std::map<uint8_t, Bytes> m_blocks;              // card blocks 0..63
    Bytes m_managerNo;
    uint8_t m_deviceNo = 1;
    Bytes m_password;
    Bytes m_aic;
    Bytes m_aicExt;
    Bytes m_tollTx;
    Bytes m_networkAddresses;
    Bytes m_ledTitle;
    uint8_t m_workMode = 0;
};

}  // namespace qztsim

#endif  // QZT_TOOLS_QZTSIM_CONTROLLER_H
