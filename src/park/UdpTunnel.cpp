#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <qztsdk/UdpTunnel.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "frame_codec.h"

namespace {

const int kPollStepMs = 20;
const int kDrainBufferSize = 2048;
// A drain stops after this many datagrams even if more keep coming, so that a
// flooding peer cannot hold the exchange.
const int kMaxDrainedDatagrams = 1024;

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

// The event wait's deadlines are those of poll(), which waits on the
// kernel's monotonic clock; the clock seam drives the polling steps.
using WaitClock = std::chrono::steady_clock;

// Blocks until `sck` has a datagram or `deadline` has passed.  True when
// there is something to read.  A descriptor that poll() refuses (closed,
// never opened) makes the wait sleep to the deadline, as the polling wait
// would spend it reading nothing.
bool waitReadable(SOCKET sck, WaitClock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{};
        p.fd = sck;
        p.events = POLLIN;
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready == 0)
            return false;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            qzt::internal::clock().sleepMs(static_cast<unsigned long>(left));
            return false;
        }
        if ((p.revents & POLLNVAL) != 0 || sck < 0) {
            qzt::internal::clock().sleepMs(static_cast<unsigned long>(left));
            return false;
        }
        return true;
    }
}

// The event wait of recv().  Nothing come yet: waits on the socket until the
// moment the polling wait would give up (after countdown / 20 + 1 empty steps
// of 20 ms).  Once bytes have come, each further datagram must follow within
// one step, as in polling; but a run that is one whole answer frame returns at
// once, with whatever already waits behind it joined on (so that back-to-back
// answers are still seen glued).  Datagrams from other addresses are dropped
// without moving the deadline.
int receiveOnEvents(const UdpTunnel& t, unsigned char* pbuffer, int bufferLength, int countdown) {
    const auto step = std::chrono::milliseconds(kPollStepMs);
    auto deadline = WaitClock::now() + step * (countdown / kPollStepMs + 1);
    int offSet = 0;
    while (offSet < bufferLength && waitReadable(t.sck, deadline)) {
        const int got =
            receiveFrom(t.sck, t.serverAddr.sin_addr, pbuffer + offSet, bufferLength - offSet);
        if (got <= 0)
            continue;
        offSet += got;
        if (qzt::internal::isCompleteAnswerRun(pbuffer, offSet, t.m_stx2, t.m_etx2)) {
            for (int i = 0; i < kMaxDrainedDatagrams && offSet < bufferLength; ++i) {
                const int more = receiveFrom(t.sck, t.serverAddr.sin_addr, pbuffer + offSet,
                                             bufferLength - offSet);
                if (more <= 0)
                    break;
                offSet += more;
            }
            break;
        }
        deadline = WaitClock::now() + step;
    }
    return offSet;
}

// The mode a new tunnel starts in: $QZTSDK_WAIT, else polling.
qzt::WaitMode initialWaitMode() {
    qzt::WaitMode mode = qzt::WaitMode::Polling;
    const char* text = getenv("QZTSDK_WAIT");
    if (text != nullptr)
        qzt::parseWaitMode(text, mode);
    return mode;
}

}  // namespace

// lRecvLen, unused otherwise, holds the wait mode: the class layout is part
// of the binary interface and stays as it was.
UdpTunnel::UdpTunnel(std::string ip, short port)
    : sck(-1), lRecvLen(static_cast<long>(initialWaitMode())), ip(ip) {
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
    // Close-on-exec: a child the host starts with fork and exec must not
    // keep the device's socket (and its port) after the device is closed.
    sck = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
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
    if (waitMode() == qzt::WaitMode::Event)
        return receiveOnEvents(*this, pbuffer, bufferLength, countdown);
    int offSet = 0;
    // The countdown only runs while nothing has come; once data flows, the
    // wait goes on as long as further datagrams follow within one step.  A
    // full buffer ends the wait without touching the next datagram.
    while (offSet < bufferLength) {
        qzt::internal::clock().sleepMs(kPollStepMs);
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

// Discards every datagram already waiting, not only the first: a late answer
// left behind an earlier one would otherwise be read as the next command's
// answer.
int UdpTunnel::resetRecvBuffer() {
    unsigned char discard[kDrainBufferSize];
    for (int i = 0; i < kMaxDrainedDatagrams; ++i) {
        if (recvfrom(sck, discard, sizeof(discard), MSG_DONTWAIT, nullptr, nullptr) < 0)
            break;
    }
    return 1;
}

std::string UdpTunnel::getDeviceIp() {
    return ip;
}

void UdpTunnel::setWaitMode(qzt::WaitMode mode) {
    __atomic_store_n(&lRecvLen, static_cast<long>(mode), __ATOMIC_RELAXED);
}

qzt::WaitMode UdpTunnel::waitMode() const {
    return __atomic_load_n(&lRecvLen, __ATOMIC_RELAXED) == static_cast<long>(qzt::WaitMode::Event)
               ? qzt::WaitMode::Event
               : qzt::WaitMode::Polling;
}

namespace qzt {

const char* waitModeName(WaitMode mode) {
    return mode == WaitMode::Event ? "event" : "polling";
}

bool parseWaitMode(const char* text, WaitMode& mode) {
    if (text == nullptr)
        return false;
    if (strcmp(text, "event") == 0) {
        mode = WaitMode::Event;
        return true;
    }
    if (strcmp(text, "polling") == 0) {
        mode = WaitMode::Polling;
        return true;
    }
    return false;
}

}  // namespace qzt
