// Shared pieces of the fuzz targets: an input reader, a check that stops the
// run with a message, a scripted tunnel and reference versions of the frame
// and hex rules that the targets compare the library against.
#ifndef QZT_FUZZ_SUPPORT_H
#define QZT_FUZZ_SUPPORT_H

#include <qztsdk/DataTunnel.h>
#include <qztsdk/outcome.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace qzt_fuzz {

using Bytes = std::vector<uint8_t>;

// Stops the run: libFuzzer saves the input as a crash reproducer.
[[noreturn]] inline void fail(const char* file, int line, const char* what,
                              const std::string& detail) {
    fprintf(stderr, "\n%s:%d: check failed: %s\n%s\n", file, line, what, detail.c_str());
    abort();
}
#define FUZZ_CHECK(cond, detail)                                 \
    do {                                                         \
        if (!(cond))                                             \
            ::qzt_fuzz::fail(__FILE__, __LINE__, #cond, detail); \
    } while (0)

// Reads the fuzzer's bytes front to back; past the end every read gives 0
// or an empty run.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_p(data), m_n(size) {}
    bool empty() const { return m_n == 0; }
    size_t left() const { return m_n; }
    uint8_t u8() {
        if (m_n == 0)
            return 0;
        --m_n;
        return *m_p++;
    }
    uint16_t u16() {  // big-endian
        uint16_t hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }
    Bytes take(size_t n) {
        n = n < m_n ? n : m_n;
        Bytes out(m_p, m_p + n);
        m_p += n;
        m_n -= n;
        return out;
    }
    Bytes rest() { return take(m_n); }

private:
    const uint8_t* m_p;
    size_t m_n;
};

inline std::string hexOf(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string hexOf(const Bytes& b) {
    return hexOf(b.data(), b.size());
}

// Value of one hex digit, or -1.
inline int digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One pair of hex text as the codec reads it: no leading digit gives 0, no
// second digit gives the first digit alone.
inline uint8_t pairValue(char a, char b) {
    int hi = digit(a), lo = digit(b);
    if (hi < 0)
        return 0;
    if (lo < 0)
        return static_cast<uint8_t>(hi);
    return static_cast<uint8_t>(hi * 16 + lo);
}

// Hex text to bytes as the codec's setData(text) would store them; false for
// a text the codec refuses (odd length, more than 1023 bytes).
inline bool payloadOf(const std::string& text, Bytes& out) {
    if (text.size() % 2 != 0 || text.size() / 2 > 1023)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(pairValue(text[i], text[i + 1]));
    return true;
}

// The command frame of a device with product type 0x51 and version 0x10.
inline Bytes commandFrame(uint8_t command, const Bytes& payload) {
    uint8_t x = 0, s = 0;
    for (uint8_t b : payload) {
        x ^= b;
        s = static_cast<uint8_t>(s + b);
    }
    const size_t n = payload.size();
    Bytes f = {0xA5,
               0x51,
               0x51,
               0x10,
               0x10,
               command,
               command,
               static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n & 0xFF)};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(x);
    f.push_back(s);
    f.push_back(0x5A);
    return f;
}

// A tunnel double: every recv() takes the next scripted answer (an empty one
// means nothing came), cut to the caller's buffer as a datagram would be;
// send() fails where the script says so.  Records every call.
class ScriptTunnel : public IDataTunnel {
public:
    ScriptTunnel() {
        memset(m_tunnelName, 0, sizeof(m_tunnelName));
        strcpy(m_tunnelName, "127.0.0.1:9000");
        m_timeout = 0;
        m_stx2 = m_etx2 = 0;
    }
    bool open() override { return true; }
    void close() override {}
    void setTx2(unsigned char stx, unsigned char etx) override {
        m_stx2 = stx;
        m_etx2 = etx;
    }
    void setTimeOut(int timeoutMis) override {
        m_timeout = timeoutMis;
        timeouts.push_back(timeoutMis);
    }
    int recv(unsigned char* pbuffer, int bufferLength) override {
        recvSizes.push_back(bufferLength);
        memset(pbuffer, 0, static_cast<size_t>(bufferLength));
        if (answers.empty())
            return 0;
        Bytes a = std::move(answers.front());
        answers.pop_front();
        size_t n = a.size() < static_cast<size_t>(bufferLength) ? a.size()
                                                                : static_cast<size_t>(bufferLength);
        if (n > 0)
            memcpy(pbuffer, a.data(), n);
        return static_cast<int>(n);
    }
    int recvRaw(unsigned char*, int) override { return 0; }
    int send(const unsigned char* pbuffer, int length) override {
        sent.emplace_back(pbuffer, pbuffer + length);
        size_t i = sent.size() - 1;
        return i < sendFails.size() && sendFails[i] ? 0 : 1;
    }
    int resetRecvBuffer() override {
        ++resets;
        if (sent.empty())
            ++resetsBeforeSend;
        return 1;
    }

    std::deque<Bytes> answers;
    std::vector<bool> sendFails;
    std::vector<Bytes> sent;
    std::vector<int> timeouts;
    std::vector<int> recvSizes;
    int resets = 0;
    int resetsBeforeSend = 0;
};

// Reads the answer script: up to `maxAnswers` answers, each a 2-byte length
// (taken modulo maxLength + 1) and that many bytes.
inline std::deque<Bytes> readAnswers(Reader& in, size_t maxAnswers, size_t maxLength) {
    std::deque<Bytes> answers;
    while (!in.empty() && answers.size() < maxAnswers) {
        size_t n = in.u16() % (maxLength + 1);
        answers.push_back(in.take(n));
    }
    return answers;
}

// The next scripted answer as a receive with a `limit`-byte buffer gets it:
// empty once the script has run out, cut to `limit` bytes otherwise.
inline Bytes takeAnswer(std::deque<Bytes>& answers, size_t limit) {
    Bytes a;
    if (!answers.empty()) {
        a = std::move(answers.front());
        answers.pop_front();
    }
    if (a.size() > limit)
        a.resize(limit);
    return a;
}

// The result string and outcome kind the command exchange must give for the
// answers it is handed, try by try, and the number of sends it must make.
// `tries` and `sendFails` as on the device and the tunnel; `answers` is
// consumed as the exchange's receives would consume it.  A record answer
// (kind 0x05) is taken for the record read (command 0x07) only.
struct ExchangeOutcome {
    std::string result;
    qzt::OutcomeKind kind = qzt::OutcomeKind::NoAnswer;
    size_t sends = 0;
};
inline ExchangeOutcome modelExchange(uint8_t command, int tries, const std::vector<bool>& sendFails,
                                     std::deque<Bytes>& answers) {
    using qzt::OutcomeKind;
    ExchangeOutcome out;
    out.result = "9";
    bool delivered = false, dropped = false;
    auto finish = [&](const std::string& result, OutcomeKind kind) {
        out.result = result;
        out.kind = kind;
        return out;
    };
    for (int t = tries; --t >= 0;) {
        size_t index = out.sends++;
        if (index < sendFails.size() && sendFails[index])
            continue;
        delivered = true;
        const Bytes a = takeAnswer(answers, 2048);
        const size_t n = a.size();
        if (n == 0)
            continue;
        dropped = true;  // until an answer decides
        if (n < 5)
            continue;
        if (a[0] != 0xAC || a[n - 1] != 0xCA)
            continue;
        // CA AC inside is two glued answers, unless the check bytes (XOR and
        // sum of the bytes after the kind) make the whole one frame.
        bool glued = false;
        for (size_t p = 1; p + 1 <= n - 1; ++p)
            glued |= a[p] == 0xCA && a[p + 1] == 0xAC;
        uint8_t x = 0;
        uint8_t sum = 0;
        for (size_t i = 2; i + 3 < n; ++i) {
            x ^= a[i];
            sum = static_cast<uint8_t>(sum + a[i]);
        }
        if (glued && !(a[n - 3] == x && a[n - 2] == sum))
            continue;
        auto part = [&a](size_t from, size_t to) {  // bytes from..to inclusive
            return to < from ? std::string() : hexOf(a.data() + from, to - from + 1);
        };
        switch (a[1]) {
            case 0x02:
                if (n == 16)
                    return finish(part(3, 12), OutcomeKind::Data);
                if (n == 8)
                    return finish(part(3, 4), OutcomeKind::Data);
                if (a[2] == 0x88)
                    return finish("0", OutcomeKind::Success);
                {
                    static const char* const kMapped[] = {"2", "3", "4", "5", "6",
                                                          "7", "8", "1", "C", "2"};
                    const uint8_t status = a[2];
                    return finish(status >= 0xE0 && status <= 0xE9 ? kMapped[status - 0xE0] : "2",
                                  OutcomeKind::MappedStatus);
                }
            case 0x03:
            case 0x04:
            case 0x00:
                return finish(part(2, n - 4), OutcomeKind::Data);
            case 0x05:
                if (command != 0x07)
                    break;  // another command's answer: dropped, next try
                if (n <= 7)
                    return finish("0", OutcomeKind::Success);
                return finish("05##" + part(4, n - 4), OutcomeKind::Data);
            case 0x01:
                return finish("9", OutcomeKind::Refused);
            default:
                break;  // unlisted kind: dropped, next try
        }
    }
    out.kind = dropped                       ? OutcomeKind::BadAnswer
               : !delivered && out.sends > 0 ? OutcomeKind::SendFailed
                                             : OutcomeKind::NoAnswer;
    return out;
}

// The command exchange drains what is waiting before every try (20 ms), and
// waits `timeoutMs` for the answer of each try that went out: the timeouts
// set are 20, then the answer's for a delivered send, try after try.
inline void checkDrainBeforeEachTry(const ScriptTunnel& t, int timeoutMs) {
    FUZZ_CHECK(
        t.resets == static_cast<int>(t.sent.size()),
        std::to_string(t.resets) + " drains for " + std::to_string(t.sent.size()) + " tries");
    if (t.sent.empty())
        return;  // no try at all
    FUZZ_CHECK(t.resetsBeforeSend == 1, "no drain before the first try");
    FUZZ_CHECK(!t.timeouts.empty() && t.timeouts[0] == 20, "drain timeout");
    size_t drains = 0;
    for (int timeout : t.timeouts) {
        FUZZ_CHECK(timeout == 20 || timeout == timeoutMs, std::to_string(timeout));
        drains += timeout == 20 ? 1 : 0;
    }
    FUZZ_CHECK(drains == t.sent.size(), std::to_string(drains) + " drain timeouts");
}

}  // namespace qzt_fuzz

#endif  // QZT_FUZZ_SUPPORT_H
