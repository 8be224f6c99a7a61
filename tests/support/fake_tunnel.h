// A tunnel double: records what the exchange sends and plays scripted
// answers, without a network.
#ifndef QZT_TESTS_SUPPORT_FAKE_TUNNEL_H
#define QZT_TESTS_SUPPORT_FAKE_TUNNEL_H

#include <qztsdk/DataTunnel.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "support/test_util.h"

namespace qzt_test {

class FakeTunnel : public IDataTunnel {
public:
    FakeTunnel() { strcpy(m_tunnelName, "127.0.0.1:9000"); }

    bool open() override { return true; }
    void close() override { ++closes; }
    void setTx2(unsigned char stx, unsigned char etx) override {
        m_stx2 = stx;
        m_etx2 = etx;
    }
    void setTimeOut(int timeoutMis) override {
        m_timeout = timeoutMis;
        timeouts.push_back(timeoutMis);
    }
    // Each receive takes the next scripted answer (an empty one means
    // nothing came); with the script used up nothing comes.
    int recv(unsigned char* pbuffer, int bufferLength) override {
        ++receives;
        memset(pbuffer, 0, static_cast<size_t>(bufferLength));
        if (answers.empty())
            return 0;
        Bytes a = answers.front();
        answers.pop_front();
        int n = std::min(static_cast<int>(a.size()), bufferLength);
        if (n > 0)
            memcpy(pbuffer, a.data(), static_cast<size_t>(n));
        return n;
    }
    int recvRaw(unsigned char*, int) override { return 0; }
    int send(const unsigned char* pbuffer, int length) override {
        sent.emplace_back(pbuffer, pbuffer + length);
        return failSends ? 0 : 1;
    }
    int resetRecvBuffer() override {
        ++resets;
        return 1;
    }

    std::deque<Bytes> answers;
    std::vector<Bytes> sent;
    std::vector<int> timeouts;
    bool failSends = false;
    int receives = 0;
    int resets = 0;
    int closes = 0;
};

}  // namespace qzt_test

#endif  // QZT_TESTS_SUPPORT_FAKE_TUNNEL_H
