/*
 * Opens one UDP tunnel per configured board and runs checked commands on that board's object. Two
 * parallel lists hold the state: entry i of m_configs describes entry i of m_objects, so both must
 * grow together. A command finds its board by name, and the device's result string leaves as an
 * Outcome.
 */
#include "boards.h"

#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokUdpObj.h>

namespace qztgw {

bool Boards::open(const std::vector<BoardConfig>& boards, std::string& reason) {
    for (const auto& board : boards) {
        auto* tunnel = new UdpTunnel(board.address, static_cast<short>(board.port));
        if (!tunnel->open()) {
            // No object has been given this tunnel yet, so it is deleted here; boards opened
            // earlier stay in the lists.
            delete tunnel;
            reason = "cannot open a UDP socket for the board " + board.name;
            return false;
        }
        if (board.waitGiven) {
            tunnel->setWaitMode(board.wait);
        }
        std::vector<char> ip(board.address.begin(), board.address.end());
        ip.push_back('\0');
        // A port above 32767 turns negative as a short, 50000 into -15536, but keeps its 16 bits.
        auto object = std::make_unique<CVokUdpObj>(ip.data(), static_cast<short>(board.port));
        object->setDataTunnel(tunnel);
        object->setAddrNo(static_cast<unsigned char>(board.station));
        m_configs.push_back(board);
        m_objects.push_back(std::move(object));
    }
    return true;
}

Boards::~Boards() {
    for (auto& object : m_objects) {
        if (object->m_dataTunnel != nullptr) {
            object->m_dataTunnel->close();
        }
    }
}

bool Boards::has(const std::string& name) const {
    for (const auto& c : m_configs) {
        if (c.name == name) {
            return true;
        }
    }
    return false;
}

Outcome Boards::run(const std::string& name, const DeviceCommand& command) {
    for (size_t i = 0; i < m_configs.size(); ++i) {
        if (m_configs[i].name == name) {
            return outcomeOfResult(command.run(*m_objects[i]));
        }
    }
    return failure(404, "no board named " + name);
}

}  // namespace qztgw
