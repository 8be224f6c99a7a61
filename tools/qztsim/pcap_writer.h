// Capture of the simulator's traffic as a classic pcap file (the format of
// libpcap and tcpdump), readable by Wireshark and tshark.
#ifndef QZT_TOOLS_QZTSIM_PCAP_WRITER_H
#define QZT_TOOLS_QZTSIM_PCAP_WRITER_H

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qztsim {

// Writes every datagram as one record of link type LINKTYPE_RAW (101): an
// IPv4 header and a UDP header with correct lengths and checksums in front
// of the datagram's bytes, so that a reader decodes addresses and ports as
// on the wire.  Each record is flushed at once: a capture stays readable up
// to its last datagram when the simulator is killed.  Not thread-safe.
class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates (or truncates) `path` and writes the file header; false, with
    // errno set, when the file cannot be written.
    bool open(const std::string& path);
    bool isOpen() const { return m_file != nullptr; }

    // One datagram from `from` to `to`, stamped with the current time.
    // Payloads longer than an IPv4 datagram can carry are cut to fit.
    void write(const sockaddr_in& from, const sockaddr_in& to, const uint8_t* data, size_t size);

    // The record bytes for a datagram: IPv4 header (with identification
    // `ipId`), UDP header and payload.
    static std::vector<uint8_t> packet(const sockaddr_in& from, const sockaddr_in& to,
                                       const uint8_t* data, size_t size, uint16_t ipId);

private:
    std::FILE* m_file = nullptr;
    uint16_t m_ipId = 0;
};

}  // namespace qztsim

#endif  // QZT_TOOLS_QZTSIM_PCAP_WRITER_H
