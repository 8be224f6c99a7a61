#include <arpa/inet.h>
#include <fcntl.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/unistdcrose.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

const int kPollStepMs = 20;
const int kDrainBufferSize = 2048;

// One non-blocking receive.  Returns the byte count, or 0 for nothing,
// an error, or a datagram from another address than `expected` (dropped).
int receiveFrom(SOCKET sck, const in_addr& expected, unsigned char* dst, int space) {
    sockaddr_in from;
    socklen_t fromLength = sizeof(from);
    ssize_t got = recvfrom(sck, dst, static_cast<size_t>(space), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got <= 0) {
        return 0;
    }
    if (fromLength < sizeof(from) || from.sin_family != AF_INET ||
        from.sin_addr.s_addr != expected.s_addr) {
        return 0;
    }
    return static_cast<int>(got);
}

}  // namespace

UdpTunnel::UdpTunnel(std::string ip, short port) : sck(-1), lRecvLen(0), ip(ip) {
    memset(pRecvBuf, 0, sizeof(pRecvBuf));
    memset(&localAddr, 0, sizeof(localAddr));
    localAddr.sin_family = AF_INET;
    localAddr.sin_port = 0;
    localAddr.sin_addr.s_addr = inet_addr("0.0.0.0");

    memset(&serverAddr, 0, sizeof(serverAddr));
    serverAddr.sin_family = AF_INET;
    serverAddr.sin_port = htons(static_cast<uint16_t>(port));
    serverAddr.sin_addr.s_addr = inet_addr(ip.c_str());

    const unsigned char* octet = reinterpret_cast<const unsigned char*>(&serverAddr.sin_addr);
    memset(m_tunnelName, 0, sizeof(m_tunnelName));
    snprintf(m_tunnelName, sizeof(m_tunnelName), "%d.%d.%d.%d:%d", octet[0], octet[1], octet[2],
             octet[3], static_cast<int>(port));
}

UdpTunnel::~UdpTunnel() {}

bool UdpTunnel::open() {
    sck = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sck < 0) {
        return false;
    }
    int flags = fcntl(sck, F_GETFL, 0);
    if (flags < 0 || fcntl(sck, F_SETFL, flags | O_NONBLOCK) < 0) {
        ::close(sck);
        sck = -1;
        return false;
    }
    if (bind(sck, reinterpret_cast<const sockaddr*>(&localAddr), sizeof(localAddr)) < 0) {
        ::close(sck);
        sck = -1;
        return false;
    }
    return true;
}

void UdpTunnel::close() {
    if (sck >= 0) {
        ::close(sck);
        sck = -1;
    }
}

void UdpTunnel::setTx2(unsigned char stx, unsigned char etx) {
    m_stx2 = stx;
    m_etx2 = etx;
}

void UdpTunnel::setTimeOut(int timeoutMis) {
    m_timeout = timeoutMis;
}

int UdpTunnel::recv(unsigned char* pbuffer, int bufferLength) {
    if (pbuffer == nullptr || bufferLength <= 0) {
        return 0;
    }
    memset(pbuffer, 0, static_cast<size_t>(bufferLength));
    // The timeout counts down as a signed 16-bit number: values whose low
    // 16 bits read as negative mean "do not wait at all".
    int countdown = static_cast<int16_t>(static_cast<uint16_t>(m_timeout));
    if (countdown < 0) {
        return 0;
    }
    int offSet = 0;
    // The countdown only runs while nothing has come; once data flows, the
    // wait goes on as long as further datagrams follow within one step.  A
    // full buffer ends the wait without touching the next datagram.
    while (offSet < bufferLength) {
        mili_sleep(kPollStepMs);
        int got = receiveFrom(sck, serverAddr.sin_addr, pbuffer + offSet, bufferLength - offSet);
        if (got > 0) {
            offSet += got;
            continue;
        }
        if (offSet != 0) {
            break;
        }
        countdown -= kPollStepMs;
        if (countdown < 0) {
            break;
        }
    }
    return offSet;
}

int UdpTunnel::recvRaw(unsigned char* /*pbuffer*/, int /*bufferLength*/) {
    return 0;
}

int UdpTunnel::send(const unsigned char* pbuffer, int length) {
    if (pbuffer == nullptr || length < 0) {
        return 0;
    }
    ssize_t sent = sendto(sck, pbuffer, static_cast<size_t>(length), 0,
                          reinterpret_cast<const sockaddr*>(&serverAddr), sizeof(serverAddr));
    return sent == length ? 1 : 0;
}

int UdpTunnel::resetRecvBuffer() {
    unsigned char discard[kDrainBufferSize];
    recvfrom(sck, discard, kDrainBufferSize - 1, MSG_DONTWAIT, nullptr, nullptr);
    return 1;
}

std::string UdpTunnel::getDeviceIp() {
    return ip;
}
