// UDP implementation of the byte tunnel.
#ifndef QZTSDK_UDPTUNNEL_H
#define QZTSDK_UDPTUNNEL_H

#include <netinet/in.h>
#include <qztsdk/DataTunnel.h>
#include <qztsdk/export.h>
#include <qztsdk/wait.h>

#include <string>

typedef int SOCKET;

/// Talks to one device at one IPv4 address and UDP port from an unconnected,
/// non-blocking datagram socket bound to an ephemeral local port.
///
/// recv() waits by sleeping 20 ms between non-blocking reads: datagrams that
/// follow each other within 20 ms are joined into one result, datagrams from
/// any address other than the device's are discarded, and with nothing coming
/// the wait ends after about timeout + 20 ms.  The timeout is read as a signed
/// 16-bit number; a negative one returns at once.  That is the polling wait;
/// in the event wait (setWaitMode(), see qztsdk/wait.h) recv() waits on the
/// socket and returns as soon as it holds one whole answer frame, with the
/// same timeout, filter and limits.
///
/// Life cycle: construct, open(), use, close(), destroy.  The destructor does
/// not close the socket; the owner calls close() first.
///
/// Thread-safety: as IDataTunnel.
class QZT_API UdpTunnel : public IDataTunnel {
public:
    /// Prepares the tunnel for `ip`:`port` without opening it.  An address text
    /// that does not parse gives 255.255.255.255.  The name shows the port as
    /// a signed 16-bit number (40000 shows as -25536).
    UdpTunnel(std::string ip, short port);
    ~UdpTunnel() override;

    /// Creates the socket (close-on-exec, so child processes do not inherit
    /// it), makes it non-blocking and binds it to 0.0.0.0:0.  False if any
    /// step fails (the socket is then already closed).
    bool open() override;
    /// Closes the socket if one is open.
    void close() override;
    void setTx2(unsigned char stx, unsigned char etx) override;
    void setTimeOut(int timeoutMis) override;
    /// Clears `pbuffer` and waits for an answer as described above; a
    /// datagram longer than the space left is cut.
    int recv(unsigned char* pbuffer, int bufferLength) override;
    /// Returns 0 at once; reads nothing.
    int recvRaw(unsigned char* pbuffer, int bufferLength) override;
    /// Sends one datagram to the device; 1 when all bytes went out.
    int send(const unsigned char* pbuffer, int length) override;
    /// Drops every datagram already waiting (at most 1024) without sleeping;
    /// returns 1.
    int resetRecvBuffer() override;

    /// A copy of the device's IP text as passed to the constructor.
    std::string getDeviceIp();

    /// The wait mode of recv() from its next call on (see qztsdk/wait.h).  A
    /// new tunnel starts in the mode of $QZTSDK_WAIT, else polling.  Safe to
    /// call while another thread is in recv(): that call keeps the mode it
    /// started with.
    void setWaitMode(qzt::WaitMode mode);
    /// The wait mode of recv().
    qzt::WaitMode waitMode() const;

    SOCKET sck;              ///< the socket, -1 when none is open
    long lRecvLen;           ///< the wait mode (qzt::WaitMode); use setWaitMode()
    char pRecvBuf[1024];     ///< unused: recv() writes into the caller's buffer
    sockaddr_in serverAddr;  ///< the device; every datagram goes here
    sockaddr_in localAddr;   ///< 0.0.0.0, port 0
    std::string ip;          ///< the device's IP text
};

#endif  // QZTSDK_UDPTUNNEL_H
