// A simulated LED display board: parses LED frames, keeps what the board
// shows and builds its short answers.
#ifndef QZT_TOOLS_QZTSIM_LED_BOARD_H
#define QZT_TOOLS_QZTSIM_LED_BOARD_H

#include <chrono>
#include <string>

#include "../common/layout.h"

namespace qztsim {

using qzttools::Bytes;

// Answers of the board: 0B FF B0 acknowledges, 0B EE B0 refuses (an unknown
// command or a payload of the wrong size), 0B data B0 returns data.
Bytes ledAck();
Bytes ledRefusal();
Bytes ledData(const Bytes& data);

struct LedFrame {
    uint8_t address = 0;
    uint8_t command = 0;
    Bytes payload;
};

// Reads an LED frame: 0A addr addr cmd cmd payload.  False for anything else.
bool parseLedFrame(const Bytes& datagram, LedFrame& out);

class LedBoard {
public:
    explicit LedBoard(uint8_t address);

    uint8_t address() const { return m_address; }
    // What the board shows now, for the --boards file.
    int freeLots() const { return m_freeLots; }  // the last free-space number received
    const std::string& shown() const { return m_message; }
    const std::string& title() const { return m_title; }
    const std::string& lastMessage() const { return m_lastMessage; }  // the last 0x43 text

    // The answer to one frame addressed to this board.
    Bytes handle(const LedFrame& frame, std::string& note);

private:
    void reset();
    qzttools::CivilTime clockNow() const;
    std::string text(const Bytes& bytes) const { return std::string(bytes.begin(), bytes.end()); }

    uint8_t m_address;
    int64_t m_clockBase = 0;
    std::chrono::steady_clock::time_point m_clockSetAt;
    std::string m_title;
    std::string m_standby;
    std::string m_message;  // what the board shows now
    std::string m_lastMessage;
    int m_freeLots = 0;
    uint8_t m_pattern = 0x0F;
    uint8_t m_speed = 5;
    uint8_t m_style = 1;
    Bytes m_networkAddresses;
};

}  // namespace qztsim

#endif  // QZT_TOOLS_QZTSIM_LED_BOARD_H
