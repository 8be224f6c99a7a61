#include <arpa/inet.h>
#include <qztsdk/Utility.h>
#include <qztsdk/VokUdpObj.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "exchange.h"
#include "outcome_record.h"

using namespace qzt::internal;

CVokUdpObj::CVokUdpObj(char* ipAddr, short port) {
    const char* ip = ipAddr != nullptr ? ipAddr : "";
    type = 2;
    identifier = inet_addr(ip);
    char line[64];
    snprintf(line, sizeof(line), "connect device %.19s: CVokUdpObj->%u", ip,
             static_cast<unsigned int>(reinterpret_cast<uintptr_t>(this)));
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
    return runExchange(*this, kCommandProfile, command, dataStr, timeout);
}

std::string CVokUdpObj::readResult(int /*timeout*/) {
    recordSuccess();
    return std::string();
}

std::string CVokUdpObj::park_deleteRecord() {
    return runExchange(*this, kDeleteProfile, cmd::kDeleteRecord, "", kDeleteRecordTimeoutMs);
}
