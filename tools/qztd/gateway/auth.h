// Bearer-token checks of the HTTP API.
#ifndef QZT_TOOLS_QZTD_GATEWAY_AUTH_H
#define QZT_TOOLS_QZTD_GATEWAY_AUTH_H

#include <string>

namespace qztgw {

// Compares in time that depends only on the lengths, never on where the
// texts first differ, so the token cannot be guessed byte by byte.
bool sameSecret(const std::string& given, const std::string& expected);

// The token of an "Authorization: Bearer <token>" header; empty when the
// header has another form.
std::string bearerToken(const std::string& header);

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_AUTH_H
