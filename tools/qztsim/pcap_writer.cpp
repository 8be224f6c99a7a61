#include "pcap_writer.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

namespace qztsim {

namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond time stamps
constexpr uint16_t kVersionMajor = 2;
constexpr uint16_t kVersionMinor = 4;
constexpr uint32_t kSnapLength = 65535;
constexpr uint32_t kLinkTypeRaw = 101;  // the packet starts with its IP header
constexpr size_t kIpHeaderSize = 20;
constexpr size_t kUdpHeaderSize = 8;
constexpr size_t kMaxPayload = 65535 - kIpHeaderSize - kUdpHeaderSize;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kTimeToLive = 64;

// The file header and the record headers are in the writer's own byte order
// (readers tell it from the magic number); addresses and ports are copied as
// they are held in sockaddr_in, in network byte order.
template <typename T>
void put(std::vector<uint8_t>& out, T value) {
    uint8_t bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

void putBig16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// One's-complement sum of 16-bit big-endian words, folded.
uint32_t sumWords(const uint8_t* data, size_t size, uint32_t sum) {
    for (size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (size % 2 != 0) {
        sum += static_cast<uint32_t>(data[size - 1] << 8);
    }
    return sum;
}

uint16_t finish(uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

}  // namespace

PcapWriter::~PcapWriter() {
    if (m_file) {
        std::fclose(m_file);
    }
}

bool PcapWriter::open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    std::vector<uint8_t> header;
    put(header, kPcapMagic);
    put(header, kVersionMajor);
    put(header, kVersionMinor);
    put(header, int32_t{0});   // time zone offset
    put(header, uint32_t{0});  // time stamp accuracy
    put(header, kSnapLength);
    put(header, kLinkTypeRaw);
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size() ||
        std::fflush(file) != 0) {
        std::fclose(file);
        return false;
    }
    m_file = file;
    return true;
}

std::vector<uint8_t> PcapWriter::packet(const sockaddr_in& from, const sockaddr_in& to,
                                        const uint8_t* data, size_t size, uint16_t ipId) {
    size = std::min(size, kMaxPayload);
    const auto udpLength = static_cast<uint16_t>(kUdpHeaderSize + size);
    const auto ipLength = static_cast<uint16_t>(kIpHeaderSize + udpLength);

    std::vector<uint8_t> p;
    p.reserve(ipLength);
    p.push_back(0x45);  // version 4, header of five words
    p.push_back(0x00);  // no differentiated services
    putBig16(p, ipLength);
    putBig16(p, ipId);
    putBig16(p, 0x4000);  // don't fragment
    p.push_back(kTimeToLive);
    p.push_back(kProtocolUdp);
    putBig16(p, 0);  // header checksum, below
    put(p, from.sin_addr.s_addr);
    put(p, to.sin_addr.s_addr);
    const uint16_t ipChecksum = finish(sumWords(p.data(), kIpHeaderSize, 0));
    p[10] = static_cast<uint8_t>(ipChecksum >> 8);
    p[11] = static_cast<uint8_t>(ipChecksum & 0xFF);

    put(p, from.sin_port);
    put(p, to.sin_port);
    putBig16(p, udpLength);
    putBig16(p, 0);  // UDP checksum, below
    p.insert(p.end(), data, data + size);

    // The UDP checksum covers a pseudo header (addresses, protocol, length),
    // the UDP header and the payload; a result of 0 is sent as 0xFFFF.
    uint32_t sum = sumWords(p.data() + 12, 8, 0);
    sum += kProtocolUdp;
    sum += udpLength;
    sum = sumWords(p.data() + kIpHeaderSize, udpLength, sum);
    uint16_t udpChecksum = finish(sum);
    if (udpChecksum == 0) {
        udpChecksum = 0xFFFF;
    }
    p[kIpHeaderSize + 6] = static_cast<uint8_t>(udpChecksum >> 8);
    p[kIpHeaderSize + 7] = static_cast<uint8_t>(udpChecksum & 0xFF);
    return p;
}

void PcapWriter::write(const sockaddr_in& from, const sockaddr_in& to, const uint8_t* data,
                       size_t size) {
    if (!m_file) {
        return;
    }
    std::vector<uint8_t> p = packet(from, to, data, size, ++m_ipId);

    timeval now{};
    gettimeofday(&now, nullptr);
    std::vector<uint8_t> record;
    put(record, static_cast<uint32_t>(now.tv_sec));
    put(record, static_cast<uint32_t>(now.tv_usec));
    put(record, static_cast<uint32_t>(p.size()));  // bytes kept
    put(record, static_cast<uint32_t>(p.size()));  // bytes on the wire
    record.insert(record.end(), p.begin(), p.end());
    std::fwrite(record.data(), 1, record.size(), m_file);
    std::fflush(m_file);
}

}  // namespace qztsim
