// The one check of IPv4 address texts, shared by the open and the address
// commands.
#ifndef QZTSDK_SRC_PARK_ADDRESS_TEXT_H
#define QZTSDK_SRC_PARK_ADDRESS_TEXT_H

#include <cstddef>

namespace qzt {
namespace internal {

// Longest address text a device object keeps (its field holds 20 bytes).
constexpr size_t kMaxIpTextLength = 19;

// True for an IPv4 address in one of the numbers-and-dots forms inet_addr()
// reads (127.0.0.1, 127.1, 0x7f.0.0.1, ...), with nothing else around it and
// at most kMaxIpTextLength characters.  False for a null pointer, "", a name
// ("lane-1") or an octet out of range ("192.168.1.300").
bool isIpv4Text(const char* ip);

}  // namespace internal
}  // namespace qzt

#endif  // QZTSDK_SRC_PARK_ADDRESS_TEXT_H
