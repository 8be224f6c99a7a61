// The dashboard's files, built into qztd so the page works offline and
// always matches the server that serves it.
#ifndef QZT_TOOLS_QZTD_GATEWAY_WEB_ASSETS_H
#define QZT_TOOLS_QZTD_GATEWAY_WEB_ASSETS_H

#include <cstddef>

namespace qztgw {

struct WebAsset {
    const char* path;  // "/index.html"
    const char* type;  // its content type
    const char* body;
    size_t size;
};

// Null when no asset has that path.
const WebAsset* findWebAsset(const char* path);

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_WEB_ASSETS_H
