// The connection of one qztctl run to one device, and the tunnel wrapper that
// records (and with --trace prints) every frame exchanged.
#ifndef QZT_TOOLS_QZTCTL_SESSION_H
#define QZT_TOOLS_QZTCTL_SESSION_H

#include <qztsdk/DataTunnel.h>
#include <qztsdk/IVok.h>

#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "output.h"

namespace qztctl {

// Sits between a device object and its UDP tunnel: forwards every call and
// remembers the frames sent and the bytes received since the last clear().
// The library logs only the command exchange; this wrapper also sees the LED
// exchange and record deletion, which keep no log.
class RecordingTunnel : public IDataTunnel {
public:
    RecordingTunnel(IDataTunnel* inner, bool trace);
    ~RecordingTunnel() override;

    bool open() override { return m_inner->open(); }
    void close() override { m_inner->close(); }
    void setTx2(unsigned char stx, unsigned char etx) override;
    void setTimeOut(int timeoutMis) override;
    int recv(unsigned char* pbuffer, int bufferLength) override;
    int recvRaw(unsigned char* pbuffer, int bufferLength) override;
    int send(const unsigned char* pbuffer, int length) override;
    int resetRecvBuffer() override { return m_inner->resetRecvBuffer(); }

    void clear() { m_received.clear(); }
    // Every non-empty receive since clear(), in order.
    const std::vector<qzttools::Bytes>& received() const { return m_received; }

private:
    IDataTunnel* m_inner;  // owned
    bool m_trace;
    int m_timeoutMs = 0;
    std::vector<qzttools::Bytes> m_received;
};

struct Options {
    std::string ip;
    int port = 0;
    bool json = false;
    bool trace = false;
    int ledAddress = 1;
};

class Session {
public:
    explicit Session(const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Options& options() const { return m_options; }
    std::string deviceName() const;

    // The controller, opened with QZT_Park_OpenDevice_TCP on first use.
    // Throws a Failure when it does not pass the probe.
    long controller();
    IVok& controllerObject();
    // A device object for the LED board at --led-address; LED boards are
    // not probed (they do not speak the controller's frames).
    IVok& ledBoard();

    // Call before each device operation.
    void begin();
    // The failure that explains an unsuccessful operation `what`, judged by
    // the bytes the device sent back.
    Failure failure(const std::string& what) const;
    // Throws failure(what) unless `result` is "0".
    void expectOk(const std::string& result, const std::string& what) const;
    void expectOk(int rc, const std::string& what) const;

private:
    void enterPrivateFolder();
    // Throws the usage failure when no device address was given.
    void needDevice() const;
    std::vector<std::string> logLines() const;

    Options m_options;
    std::string m_folder;    // private working folder for the library's log
    std::string m_previous;  // the caller's working folder
    long m_handle = 0;
    IVok* m_led = nullptr;
    RecordingTunnel* m_tunnel = nullptr;  // owned by the device object
};

// "AC 02 E1 ..." -> the failure it stands for; used for the probe as well.
Failure failureFromAnswer(const qzttools::Bytes& answer, const std::string& what,
                          const std::string& device, bool led);

}  // namespace qztctl

#endif  // QZT_TOOLS_QZTCTL_SESSION_H
