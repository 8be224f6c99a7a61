#include <arpa/inet.h>
#include <qztsdk/Utility.h>
#include <qztsdk/VokUdpObj.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"

using namespace qzt;

namespace {

const char kFail[] = "9";
const char kSuccess[] = "0";
const char kRecordPrefix[] = "05##";
const int kMinAnswerLength = 5;
const unsigned char kDeleteConfirmKind = 0x02;
const unsigned char kDeleteConfirmStatus = 0x88;

// Low 32 bits of an object's address: the device's identity in log lines.
unsigned int objectId(const void* object) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(object));
}

// Hex text of a command frame for the log.  The payload of the password
// command is a secret and shows as '*' characters.
std::string frameLogText(const unsigned char* frame, int length, unsigned char command,
                         int payloadLength) {
    std::string text = CAppProtocol::bin2hex(frame, length);
    if (command == cmd::kWriteDevicePwd && payloadLength > 0) {
        const size_t kPayloadOffset = 9 * 2;
        text.replace(kPayloadOffset, static_cast<size_t>(payloadLength) * 2,
                     static_cast<size_t>(payloadLength) * 2, '*');
    }
    return text;
}

// "[%05u] [name-id] " — the common head of the exchange log lines.
std::string logHead(unsigned long session, const char* tunnelName, unsigned int id) {
    char head[128];
    snprintf(head, sizeof(head), "[%05lu] [%s-%u] ", session, tunnelName, id);
    return head;
}

bool hasFrameBounds(const unsigned char* answer, int n) {
    return answer[0] == CAppProtocol::recv_stx && answer[n - 1] == CAppProtocol::recv_etx;
}

// True when an end byte is directly followed by a start byte inside the run:
// two answers that arrived back to back and were joined by the tunnel.
bool isMulitPackage(const unsigned char* answer, int n) {
    for (int p = 1; p + 1 <= n - 1; ++p) {
        if (answer[p] == CAppProtocol::recv_etx && answer[p + 1] == CAppProtocol::recv_stx) {
            return true;
        }
    }
    return false;
}

// The result string carried by a checked answer of `n` bytes whose hex text
// is `hex`.  False for an answer kind the protocol does not know (the try is
// then repeated).
bool resultOfAnswer(const std::string& hex, int n, std::string& result) {
    // hex(a..b): the hex text of answer bytes a to b inclusive.
    auto bytes = [&hex](int a, int b) { return hex.substr(2 * a, 2 * (b - a + 1)); };
    const std::string kind = hex.substr(2, 2);
    if (kind == "02") {
        if (n == 16) {
            result = bytes(3, 12);
        } else if (n == 8) {
            result = bytes(3, 4);
        } else {
            result = CAppProtocol::getErrorCode(bytes(2, 2));
        }
    } else if (kind == "03" || kind == "04" || kind == "00") {
        result = bytes(2, n - 4);
    } else if (kind == "05") {
        result = n <= 7 ? kSuccess : kRecordPrefix + bytes(4, n - 4);
    } else if (kind == "01") {
        result = kFail;
    } else {
        return false;
    }
    return true;
}

}  // namespace

CVokUdpObj::CVokUdpObj(char* ipAddr, short port) {
    const char* ip = ipAddr != nullptr ? ipAddr : "";
    type = 2;
    identifier = inet_addr(ip);
    char line[64];
    snprintf(line, sizeof(line), "connect device %.19s: CVokUdpObj->%u", ip, objectId(this));
    Utility::writeLog(line);
    memset(m_ipAddr, 0, sizeof(m_ipAddr));
    strncpy(m_ipAddr, ip, sizeof(m_ipAddr) - 1);
    m_port = port;
    m_tryCount = kDefaultTryCount;
    m_timeout = 100;
    setProductType(0x51);
    setVersion(0x10);
}

CVokUdpObj::~CVokUdpObj() {
    delete m_dataTunnel;
}

std::string CVokUdpObj::executeCommand(unsigned char command, std::string dataStr, int timeout) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string result = kFail;
    if (m_dataTunnel == nullptr) {
        return result;
    }
    m_appProtocol.setCommand(command);
    // A payload the codec refuses must not go out as the previous command's
    // data under the new command code.
    if (!m_appProtocol.setData(dataStr)) {
        return result;
    }
    unsigned char sendbuffer[kCommandFrameBufferSize];
    int sendlength = 0;
    m_appProtocol.getBytes2(sendbuffer, &sendlength);

    const bool logging = Utility::isWriteLog;
    const unsigned int id = objectId(this);
    std::string sendText;
    if (logging) {
        sendText = frameLogText(sendbuffer, sendlength, command, m_appProtocol.dataLength);
    }

    m_dataTunnel->setTimeOut(20);
    m_dataTunnel->resetRecvBuffer();

    unsigned char recvbuffer[kRecvBufferSize];
    for (int tries = m_tryCount; --tries >= 0;) {
        const unsigned long session = Utility::getSession();
        std::string head;
        if (logging) {
            head = logHead(session, m_dataTunnel->m_tunnelName, id);
            Utility::writeLog(head + "[send]:" + sendText);
        }
        if (m_dataTunnel->send(sendbuffer, sendlength) != 1) {
            continue;
        }
        m_dataTunnel->setTimeOut(timeout);
        m_dataTunnel->setTx2(CAppProtocol::recv_stx, CAppProtocol::recv_etx);
        const int recvlength = m_dataTunnel->recv(recvbuffer, kRecvBufferSize);
        if (recvlength < kMinAnswerLength || recvlength > kRecvBufferSize) {
            result = kFail;
            if (logging) {
                char tail[64];
                snprintf(tail, sizeof(tail), "[recv]:%u bytes,no valid data received",
                         static_cast<unsigned int>(recvlength));
                Utility::writeLog(head + tail);
            }
            continue;
        }
        const std::string retval = CAppProtocol::bin2hex(recvbuffer, recvlength);
        if (logging) {
            Utility::writeLog(head + "[recv]:" + retval);
        }
        if (!hasFrameBounds(recvbuffer, recvlength) || isMulitPackage(recvbuffer, recvlength)) {
            continue;
        }
        if (resultOfAnswer(retval, recvlength, result)) {
            break;
        }
    }
    return result;
}

std::string CVokUdpObj::readResult(int /*timeout*/) {
    return std::string();
}

std::string CVokUdpObj::park_deleteRecord() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dataTunnel == nullptr) {
        return kFail;
    }
    m_appProtocol.setCommand(cmd::kDeleteRecord);
    m_appProtocol.setData("");
    unsigned char sendbuffer[kDeleteBufferSize];
    int sendlength = 0;
    m_appProtocol.getBytes2(sendbuffer, &sendlength);

    // The frame goes out once per call: a controller whose confirmation was
    // lost has already deleted its oldest record, and a second frame would
    // delete the next one, which nobody has read.  "9" therefore means the
    // outcome is unknown; the caller re-reads the oldest record to tell.
    if (m_tryCount <= 0) {
        return kFail;
    }
    if (m_dataTunnel->send(sendbuffer, sendlength) != 1) {
        return kFail;
    }
    m_dataTunnel->setTimeOut(kDeleteRecordTimeoutMs);
    m_dataTunnel->setTx2(0x55, 0xAA);
    unsigned char recvbuffer[kDeleteBufferSize];
    int recvlength = m_dataTunnel->recv(recvbuffer, kDeleteBufferSize);
    if (recvlength <= 0) {
        recvlength = m_dataTunnel->recv(recvbuffer, kDeleteBufferSize);
    }
    const bool confirmed = recvlength >= 3 && recvbuffer[1] == kDeleteConfirmKind &&
                           recvbuffer[2] == kDeleteConfirmStatus;
    return confirmed ? kSuccess : kFail;
}
