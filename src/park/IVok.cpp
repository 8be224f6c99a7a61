/*
 * Turns calls for parking controllers and LED boards into a command code with a hex-text payload
 * and hands the answer back as text. Controller calls go through executeCommand() and LED calls
 * through executeCommandLed(), which frames the payload with m_appProtocol and exchanges it over
 * m_dataTunnel, so setDataTunnel() has to come first. Helpers in the unnamed namespace build the
 * payload parts, such as output modes, network addresses and setup items. Command methods refuse a
 * null text before an exchange, and the open calls reduce the answer to 1 or 0.
 */
#include <arpa/inet.h>
#include <qztsdk/IVok.h>
#include <qztsdk/Utility.h>
#include <qztsdk/unistdcrose.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "commands.h"

using namespace qzt;

namespace {

// Result texts of one character. Callers such as pub_readIdNo() and led_openDevice() tell them
// from device data by their length, so a longer code would be taken for data.
const char kFail[] = "9";
const char kSuccess[] = "0";
// Returned by park_writeSystemSetup() for an item or value out of range, without contacting the
// device.
const char kRefusedSetupArgument[] = "5";

// Runs one command whose payload is a caller's text; a null text is refused
// without an exchange.
std::string runWithText(IVok& vok, unsigned char command, const char* text, int timeout) {
    if (text == nullptr) {
        return kFail;
    }
    return vok.executeCommand(command, text, timeout);
}

// LED counterpart of runWithText(), with the timeout fixed at kLedTimeoutMs.
std::string runLedWithText(IVok& vok, unsigned char command, const char* text) {
    if (text == nullptr) {
        return kFail;
    }
    return vok.executeCommandLed(command, text, kLedTimeoutMs);
}

std::string byteHex(unsigned char b) {
    return CAppProtocol::bin2hex(&b, 1);
}

// First payload byte of the equipment output, by output mode.
std::string workModelByte(unsigned char workModel) {
    // The index is the mode, and the codes are not consecutive: mode 4 gives "24", but mode 5
    // gives "30". Mode 26 lies outside the table and is handled below; other values fall back to
    // "80".
    static const char* const kByMode[] = {"20", "21", "22", "23", "24", "30",
                                          "31", "32", "33", "34", "35", "36"};
    if (workModel < sizeof(kByMode) / sizeof(kByMode[0]))
        return kByMode[workModel];
    if (workModel == 26)
        return "4A";
    return "80";
}

// Second payload byte of the equipment output, by nullity / sound choice.
std::string nullityOrSoundByte(unsigned char nullityOrSound) {
    // Choices 2 to 8 map to "81" to "87", while choice 9 gives "02". From 10 upwards the result is
    // "88".
    static const char* const kByChoice[] = {"00", "01", "81", "82", "83",
                                            "84", "85", "86", "87", "02"};
    if (nullityOrSound < sizeof(kByChoice) / sizeof(kByChoice[0])) {
        return kByChoice[nullityOrSound];
    }
    return "88";
}

std::string initByte(int opType) {
    switch (opType) {
        case 2:
            return "BB";
        case 3:
            return "CC";
        case 4:
            return "5A";
        // Values without a case of their own, 1 and negative ones included, send "55".
        default:
            return "55";
    }
}

// One address group: the four octets of `ip` as inet_addr() reads it (an
// invalid text gives FFFFFFFF) and the port as four hex digits.
std::string addressGroup(const char* ip, short port) {
    in_addr_t a = inet_addr(ip);
    const unsigned char* o = reinterpret_cast<const unsigned char*>(&a);
    char text[16];
    // Ports above 32767 arrive as negative shorts. Going through unsigned short keeps them at four
    // digits: 50000 gives C350, whereas a sign-extended value would print eight digits and overrun
    // the twelve-character group.
    snprintf(text, sizeof(text), "%02X%02X%02X%02X%04X", o[0], o[1], o[2], o[3],
             static_cast<unsigned>(static_cast<unsigned short>(port)));
    return text;
}

// The 12-byte address payload shared by controllers and LED boards: device
// address and port, then host address and port.
std::string networkAddressPayload(const char* devIp, short devPort, const char* hostIp,
                                  short hostPort) {
    return addressGroup(devIp, devPort) + addressGroup(hostIp, hostPort);
}

// Decimal value of the leading digits of `text` (0 when it starts with a
// non-digit).
int leadingDecimal(const std::string& text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
    }
    return value;
}

// System setup: items 0-11 and 16-23 are switches (A5 = off, anything else
// on), items 12-15 plain bytes.
const int kSetupItems = 24;
// The answer carries one byte, thus two hex digits, for an item: 48 characters in total.
const int kSetupAnswerHexLength = kSetupItems * 2;
const unsigned char kFirstByteItem = 12;
const unsigned char kLastByteItem = 15;
const char kSwitchOff[] = "A5";
const char kSwitchOn[] = "5A";

bool isByteItem(int item) {
    return item >= kFirstByteItem && item <= kLastByteItem;
}

}  // namespace

IVok::IVok()
    : m_tryCount(0),
      m_timeout(0),
      type(0),
      identifier(0),
      m_addrNo(kDefaultLedAddress),
      m_dataTunnel(nullptr),
      hReadFingerDataThread(0) {}

IVok::~IVok() {}

void IVok::setVersion(unsigned char newVal) {
    m_appProtocol.setVersion(newVal);
}
void IVok::setProductType(unsigned char newVal) {
    m_appProtocol.setProductType(newVal);
}
// The pointer is kept but not deleted by this class, so the tunnel must outlive the commands that
// use it. With a null tunnel executeCommandLed() returns "9".
void IVok::setDataTunnel(IDataTunnel* pDataTunnel) {
    m_dataTunnel = pDataTunnel;
}

// Sends one LED command and returns "9" on failure, "0" on a plain acknowledgement, or the
// answer's inner bytes as hex text. A missing answer leads to a resend, up to m_tryCount sends in
// all; with m_tryCount at 0 nothing is sent and the result is "9".
std::string IVok::executeCommandLed(unsigned char command, std::string dataStr, int timeout) {
    // The lock spans the whole exchange because m_appProtocol and the tunnel are shared: a second
    // command in between could change the frame fields or take this one's answer. std::mutex is
    // not recursive, so code holding m_mutex must not call this method.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string result = kFail;
    if (m_dataTunnel == nullptr) {
        return result;
    }
    m_appProtocol.setCommand(command);
    m_appProtocol.setAddress(m_addrNo);
    // A payload that cannot be stored, or does not fit the frame buffer, is
    // refused rather than sending this command with stale or cut data.
    if (!m_appProtocol.setData(dataStr) ||
        m_appProtocol.dataLength > kLedFrameBufferSize - kLedFrameHeadSize) {
        return result;
    }
    unsigned char sendbuffer[kLedFrameBufferSize];
    int sendlength = 0;
    m_appProtocol.getBytesLed(sendbuffer, &sendlength);

    unsigned char recvbuffer[kRecvBufferSize];
    for (int tries = m_tryCount; --tries >= 0;) {
        mili_sleep(40);
        // A failed send ends the command at once; the remaining tries are meant for missing
        // answers.
        if (m_dataTunnel->send(sendbuffer, sendlength) != 1) {
            return kFail;
        }
        m_dataTunnel->setTimeOut(timeout);
        m_dataTunnel->setTx2(0x0B, 0xB0);
        int recvlength = m_dataTunnel->recv(recvbuffer, kRecvBufferSize);
        // An empty first read gets a second one before the command is sent again, so a late answer
        // can still be picked up without repeating the command.
        if (recvlength <= 0) {
            recvlength = m_dataTunnel->recv(recvbuffer, kRecvBufferSize);
        }
        if (recvlength <= 0) {
            result = kFail;
            continue;
        }
        // The tunnel reports the length itself. Capping it keeps bin2hex() from reading past
        // recvbuffer.
        if (recvlength > kRecvBufferSize) {
            recvlength = kRecvBufferSize;
        }
        std::string hex = CAppProtocol::bin2hex(recvbuffer, recvlength);
        // Fewer than four digits means a single byte, which has no second byte to examine.
        if (hex.size() < 4) {
            // The second answer byte decides: FF is an acknowledgement. Otherwise the first and
            // last byte are cut off, so 0B 12 34 56 B0 gives "123456". A two-byte answer without
            // FF gives an empty text.
            result = kFail;
        } else if (hex.compare(2, 2, "FF") == 0) {
            result = kSuccess;
        } else {
            result = hex.substr(2, hex.size() - 4);
        }
        // Once something has been received the loop ends, even if the answer was too short to use;
        // only silence is retried.
        break;
    }
    return result;
}

// Sends a raw command given as hex text: "01A50203" runs command A5 with payload "0203". Text that
// is odd in length or shorter than the four leading characters is refused; exactly four characters
// send an empty payload.
std::string IVok::pub_sendData(const char* data) {
    if (data == nullptr) {
        return kFail;
    }
    size_t length = strlen(data);
    if (length < 4 || length % 2 != 0) {
        return kFail;
    }
    // Characters 0-1 are the machine number, which the command frame does
    // not carry; 2-3 are the command code.
    const char code[3] = {data[2], data[3], '\0'};
    unsigned char command = 0;
    CAppProtocol::hex2bin(&command, 1, code);
    return executeCommand(command, data + 4, kCommandTimeoutMs);
}

std::string IVok::pub_readIdNo() {
    const size_t kIdNoHexLength = 12;
    std::string first = executeCommand(cmd::kReadIdNo, "", kCommandTimeoutMs);
    if (first.empty()) {
        return kFail;
    }
    // One character is a status code and twelve are a complete number, so both are final. Another
    // length, say ten, counts as a garbled read and is repeated once; the second answer is
    // returned unchecked.
    if (first.size() == 1 || first.size() == kIdNoHexLength) {
        return first;
    }
    return executeCommand(cmd::kReadIdNo, "", kCommandTimeoutMs);
}

std::string IVok::pub_readBlock(unsigned char BlockNo) {
    return executeCommand(cmd::kReadBlock, byteHex(BlockNo), kCommandTimeoutMs);
}

// The payload is the block number as two hex digits followed by the caller's hex data, so block 5
// with "1122" sends "051122".
std::string IVok::pub_writeBlock(unsigned char BlockNo, const char* DataStr) {
    if (DataStr == nullptr) {
        return kFail;
    }
    return executeCommand(cmd::kWriteBlock, byteHex(BlockNo) + DataStr, kCommandTimeoutMs);
}

// The product type set here stays in m_appProtocol for later frames, so it has to be set before
// the probing output. That output sends "4A81", from mode 26 and choice 2, and the device counts
// as open if the answer is "0".
int IVok::park_openDevice() {
    m_appProtocol.setProductType(0x51);
    return park_equipmentOutput(26, 2) == kSuccess ? 1 : 0;
}

// Reports success without an exchange; the tunnel is left as it is.
int IVok::park_closeDevice() {
    return 1;
}

std::string IVok::park_equipmentOutput(unsigned char WorkModel, unsigned char NullityOrSound) {
    std::string result = kFail;
    try {
        result = executeCommand(cmd::kEquipmentOutput,
                                workModelByte(WorkModel) + nullityOrSoundByte(NullityOrSound),
                                kEquipmentOutputTimeoutMs);
    } catch (const std::exception& e) {
        Utility::writeLog(std::string("park_equipmentOutput fail:") + e.what());
        result = kFail;
    }
    return result;
}

std::string IVok::park_readTime() {
    return executeCommand(cmd::kReadTime, "", kCommandTimeoutMs);
}

std::string IVok::park_loadTime(const char* TimeStr) {
    return runWithText(*this, cmd::kLoadTime, TimeStr, kCommandTimeoutMs);
}

// Model 0 sends "A5" and other values send "5A", the same pair that stands for off and on in the
// system setup.
std::string IVok::park_setWorkModel(int Model) {
    return executeCommand(cmd::kSetWorkModel, Model == 0 ? "A5" : "5A", kCommandTimeoutMs);
}

std::string IVok::park_readRecord() {
    return executeCommand(cmd::kReadRecord, "", kReadRecordTimeoutMs);
}

// The payload is the fixed prefix "5252", the command byte and the text. park_writeLedTitle() uses
// the same device command with A4 in the place of that byte.
std::string IVok::park_playVoice(unsigned char command, const char* DataStr) {
    if (DataStr == nullptr) {
        return kFail;
    }
    return executeCommand(cmd::kVoiceAndTitle, "5252" + byteHex(command) + DataStr,
                          kCommandTimeoutMs);
}

std::string IVok::park_readAIC() {
    return executeCommand(cmd::kReadAIC, "", kCommandTimeoutMs);
}

std::string IVok::park_readAICExt() {
    return executeCommand(cmd::kReadAICExt, "", kCommandTimeoutMs);
}

std::string IVok::park_writeAIC(const char* DataStr) {
    return runWithText(*this, cmd::kWriteAIC, DataStr, kCommandTimeoutMs);
}

std::string IVok::park_writeAICExt(const char* DataStr) {
    return runWithText(*this, cmd::kWriteAICExt, DataStr, kCommandTimeoutMs);
}

std::string IVok::park_init(int opType) {
    return executeCommand(cmd::kInit, initByte(opType), kCommandTimeoutMs);
}

std::string IVok::park_getRecordCount() {
    return executeCommand(cmd::kGetRecordCount, "", kCommandTimeoutMs);
}

std::string IVok::park_writeInformation(const char* tokenData) {
    return runWithText(*this, cmd::kWriteInformation, tokenData, kCommandTimeoutMs);
}

std::string IVok::park_deleteInformation(const char* tokenData) {
    return runWithText(*this, cmd::kDeleteInformation, tokenData, kCommandTimeoutMs);
}

std::string IVok::park_readInformation(const char* tokenData) {
    return runWithText(*this, cmd::kReadInformation, tokenData, kCommandTimeoutMs);
}

// The model comes first and the template follows without a separator, so the caller's texts must
// already have the widths the device expects.
std::string IVok::park_writeChargeTemplate(const char* chargeModel, const char* templateData) {
    if (chargeModel == nullptr || templateData == nullptr) {
        return kFail;
    }
    return executeCommand(cmd::kWriteChargeTemplate, std::string(chargeModel) + templateData,
                          kCommandTimeoutMs);
}

std::string IVok::park_readChargeTemplate(const char* chargeModel) {
    return runWithText(*this, cmd::kReadChargeTemplate, chargeModel, kCommandTimeoutMs);
}

std::string IVok::park_writeCardChargeModel(const char* cardModel, const char* chargeModel) {
    if (cardModel == nullptr || chargeModel == nullptr) {
        return kFail;
    }
    return executeCommand(cmd::kWriteCardChargeModel, std::string(cardModel) + chargeModel,
                          kCommandTimeoutMs);
}

std::string IVok::park_getSZTollTx() {
    return executeCommand(cmd::kGetSZTollTx, "", kCommandTimeoutMs);
}

std::string IVok::park_writeSZTollTx(const char* txData) {
    return runWithText(*this, cmd::kWriteSZTollTx, txData, kCommandTimeoutMs);
}

std::string IVok::park_preToken(const char* tokenInfo) {
    return runWithText(*this, cmd::kPreToken, tokenInfo, kCommandTimeoutMs);
}

std::string IVok::park_removeToken(const char* tokenInfo) {
    return runWithText(*this, cmd::kRemoveToken, tokenInfo, kCommandTimeoutMs);
}

// Condenses the 24 answer bytes into 28 characters: twenty switches of one character each and four
// byte items of two. Items 0 to 11 are characters 0 to 11, items 12 to 15 fill characters 12 to
// 19, and item 16 is character 20. An answer of another length, a status code included, gives "9".
std::string IVok::park_readSystemSetup() {
    std::string answer = executeCommand(cmd::kSystemSetup, "BBCC", kCommandTimeoutMs);
    if (answer.size() != static_cast<size_t>(kSetupAnswerHexLength)) {
        return kFail;
    }
    std::string setup;
    setup.reserve(28);
    for (int item = 0; item < kSetupItems; ++item) {
        if (isByteItem(item)) {
            setup.append(answer, 2 * item, 2);
        } else {
            setup.push_back(answer.compare(2 * item, 2, kSwitchOff) == 0 ? '0' : '1');
        }
    }
    return setup;
}

// Writes one setup item; param counts from 0 as in park_readSystemSetup(), but the device counts
// from 1. Item 0 switched on sends "015A", and item 12 with value 30 sends "0D1E". Reading and
// writing share one command code, and the payload tells them apart.
std::string IVok::park_writeSystemSetup(unsigned char param, unsigned char value) {
    if (param >= kSetupItems) {
        return kRefusedSetupArgument;
    }
    std::string payload = byteHex(static_cast<unsigned char>(param + 1));
    if (isByteItem(param)) {
        // Byte items accept the full range 0 to 255, while switches accept just 0 and 1.
        payload += byteHex(value);
    } else if (value == 0 || value == 1) {
        payload += value == 0 ? kSwitchOff : kSwitchOn;
    } else {
        return kRefusedSetupArgument;
    }
    return executeCommand(cmd::kSystemSetup, payload, kCommandTimeoutMs);
}

std::string IVok::park_readManagerNo() {
    return executeCommand(cmd::kReadManagerNo, "", kCommandTimeoutMs);
}

std::string IVok::park_writeManagerNo(const char* managerNo) {
    return runWithText(*this, cmd::kWriteManagerNo, managerNo, kCommandTimeoutMs);
}

std::string IVok::park_writeLedTitle(const char* ledTitle) {
    if (ledTitle == nullptr) {
        return kFail;
    }
    return executeCommand(cmd::kVoiceAndTitle, std::string("5252A4") + ledTitle, kCommandTimeoutMs);
}

std::string IVok::park_writeDevicePwd(const char* hexPwd) {
    if (hexPwd == nullptr) {
        return kFail;
    }
    // Must start zeroed, because tranPwd() can write twelve characters without a terminator, and
    // must hold the 15 bytes it may clear.
    char scrambled[20] = {0};
    CAppProtocol::tranPwd(hexPwd, scrambled);
    return executeCommand(cmd::kWriteDevicePwd, scrambled, kCommandTimeoutMs);
}

std::string IVok::park_readFirmwareInfo() {
    return executeCommand(cmd::kReadFirmwareInfo, "", kCommandTimeoutMs);
}

std::string IVok::park_readDeviceNo() {
    return executeCommand(cmd::kReadDeviceNo, "", kCommandTimeoutMs);
}

std::string IVok::park_writeDeviceNo(unsigned char deviceNo) {
    return executeCommand(cmd::kWriteDeviceNo, byteHex(deviceNo), kCommandTimeoutMs);
}

std::string IVok::park_setIpAddress(const char* devIp, short devPort, const char* hostIp,
                                    short hostPort) {
    if (devIp == nullptr || hostIp == nullptr) {
        return kFail;
    }
    return executeCommand(cmd::kSetIpAddress,
                          networkAddressPayload(devIp, devPort, hostIp, hostPort),
                          kCommandTimeoutMs);
}

// Returns the fee in the device's unit, or -1 if the answer is not 6 or 12 characters long, which
// covers the one-character failure codes. The first six characters are the fee: "000350" gives
// 350.
int IVok::park_calParkingFeeByAIC(const char* tollData) {
    const size_t kFeeDigits = 6;
    std::string result = runWithText(*this, cmd::kCalParkingFeeByAIC, tollData, kCommandTimeoutMs);
    if (result.size() != kFeeDigits && result.size() != 2 * kFeeDigits) {
        return -1;
    }
    return leadingDecimal(result.substr(0, kFeeDigits));
}

// Probes the board by reading its time. "9" and "0" have one character, so a longer text means
// that real data came back; an empty answer also counts as not open.
int IVok::led_openDevice() {
    return led_readTime().size() > 1 ? 1 : 0;
}

int IVok::led_closeDevice() {
    return 1;
}

std::string IVok::led_readTime() {
    return executeCommandLed(led::kReadTime, "", kLedTimeoutMs);
}

std::string IVok::led_loadTime(const char* TimeStr) {
    return runLedWithText(*this, led::kLoadTime, TimeStr);
}

std::string IVok::led_init() {
    return executeCommandLed(led::kInit, "", kLedTimeoutMs);
}

std::string IVok::led_setFreeLot(const char* freeLot) {
    return runLedWithText(*this, led::kSetFreeLot, freeLot);
}

std::string IVok::led_setShowPattern(const char* formatMask) {
    return runLedWithText(*this, led::kSetShowPattern, formatMask);
}

std::string IVok::led_getShowPattern() {
    return executeCommandLed(led::kGetShowPattern, "", kLedTimeoutMs);
}

std::string IVok::led_setScrollSpeed(const char* speed) {
    return runLedWithText(*this, led::kSetScrollSpeed, speed);
}

std::string IVok::led_setShowStyle(const char* showStyle) {
    return runLedWithText(*this, led::kSetShowStyle, showStyle);
}

std::string IVok::led_setTitle(const char* title) {
    return runLedWithText(*this, led::kSetTitle, title);
}

std::string IVok::led_setStandbyMessage(const char* message) {
    return runLedWithText(*this, led::kSetStandbyMessage, message);
}

std::string IVok::led_welcome(const char* freeLot) {
    return runLedWithText(*this, led::kWelcome, freeLot);
}

std::string IVok::led_goodbye(const char* freeLot) {
    return runLedWithText(*this, led::kGoodbye, freeLot);
}

std::string IVok::led_mantanance() {
    return executeCommandLed(led::kMaintenance, "", kLedTimeoutMs);
}

std::string IVok::led_showMessage(const char* message) {
    return runLedWithText(*this, led::kShowMessage, message);
}

// Uses the same 12-byte address payload as park_setIpAddress(), but sends it through the LED
// exchange.
std::string IVok::led_setIpAddress(const char* devIp, short devPort, const char* hostIp,
                                   short hostPort) {
    if (devIp == nullptr || hostIp == nullptr) {
        return kFail;
    }
    return executeCommandLed(
        led::kSetIpAddress, networkAddressPayload(devIp, devPort, hostIp, hostPort), kLedTimeoutMs);
}

std::string IVok::getLastError() {
    return m_lastError;
}

int IVok::GetTickCount() {
    return 1;
}

// With useSpace a blank follows each byte, the last one included: 01 02 gives "01 02 ". Callers
// that compare or join the text must allow for it.
std::string IVok::charToHexStr(const char* pdata, int length, bool useSpace) {
    std::string text;
    if (pdata == nullptr || length <= 0) {
        return text;
    }
    const std::string hex =
        CAppProtocol::bin2hex(reinterpret_cast<const unsigned char*>(pdata), length);
    if (!useSpace) {
        return hex;
    }
    // Two digits and a blank make three characters for a byte.
    text.reserve(static_cast<size_t>(length) * 3);
    for (size_t i = 0; i < hex.size(); i += 2) {
        text.append(hex, i, 2);
        text.push_back(' ');
    }
    return text;
}

// The address takes effect with the next LED command, when executeCommandLed() copies it into the
// frame fields.
void IVok::setAddrNo(unsigned char addrNo) {
    m_addrNo = addrNo;
}

unsigned char IVok::getAddrNo() {
    return m_addrNo;
}
