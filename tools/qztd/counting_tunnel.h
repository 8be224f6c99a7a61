// A tunnel that counts what passes through it, for the service's metrics:
// every frame sent (one try of an exchange) and every wait for an answer
// that ended with nothing.  Everything else is forwarded unchanged.
#ifndef QZT_TOOLS_QZTD_COUNTING_TUNNEL_H
#define QZT_TOOLS_QZTD_COUNTING_TUNNEL_H

#include <qztsdk/DataTunnel.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace qztd {

struct TunnelCounts {
    std::atomic<int64_t> sent{0};
    std::atomic<int64_t> unanswered{0};
};

class CountingTunnel : public IDataTunnel {
public:
    CountingTunnel(IDataTunnel* inner, std::shared_ptr<TunnelCounts> counts)
        : m_inner(inner), m_counts(std::move(counts)) {
        std::snprintf(m_tunnelName, sizeof m_tunnelName, "%s", inner->m_tunnelName);
    }
    ~CountingTunnel() override { delete m_inner; }

    bool open() override { return m_inner->open(); }
    void close() override { m_inner->close(); }
    void setTx2(unsigned char stx, unsigned char etx) override {
        m_stx2 = stx;
        m_etx2 = etx;
        m_inner->setTx2(stx, etx);
    }
    void setTimeOut(int timeoutMis) override {
        m_timeout = timeoutMis;
        m_inner->setTimeOut(timeoutMis);
    }
    int recv(unsigned char* pbuffer, int bufferLength) override {
        int n = m_inner->recv(pbuffer, bufferLength);
        if (n <= 0) {
            m_counts->unanswered++;
        }
        return n;
    }
    int recvRaw(unsigned char* pbuffer, int bufferLength) override {
        return m_inner->recvRaw(pbuffer, bufferLength);
    }
    int send(const unsigned char* pbuffer, int length) override {
        m_counts->sent++;
        return m_inner->send(pbuffer, length);
    }
    int resetRecvBuffer() override { return m_inner->resetRecvBuffer(); }

private:
    IDataTunnel* m_inner;  // owned
    std::shared_ptr<TunnelCounts> m_counts;
};

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_COUNTING_TUNNEL_H
