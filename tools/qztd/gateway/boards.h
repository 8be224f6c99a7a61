// The LED boards of [[board]]: the gateway's own device objects, one per
// board.  Boards hold no records, so they need no collector worker; each
// object's mutex orders the commands sent to one board.
#ifndef QZT_TOOLS_QZTD_GATEWAY_BOARDS_H
#define QZT_TOOLS_QZTD_GATEWAY_BOARDS_H

#include <qztsdk/VokUdpObj.h>

#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "config.h"

namespace qztgw {

class Boards {
public:
    // Opens one UDP socket per board; false with a reason when one fails.
    bool open(const std::vector<BoardConfig>& boards, std::string& reason);
    ~Boards();

    bool has(const std::string& name) const;
    const std::vector<BoardConfig>& configs() const { return m_configs; }
    // Runs a checked command on the named board (404 when there is none).
    Outcome run(const std::string& name, const DeviceCommand& command);

private:
    std::vector<BoardConfig> m_configs;
    std::vector<std::unique_ptr<CVokUdpObj>> m_objects;
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_BOARDS_H
