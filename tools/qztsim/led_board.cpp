/*
 * Models one LED display board: parseLedFrame() turns a raw datagram into a frame, and
 * LedBoard::handle() checks its payload, changes the board's state and returns the answer bytes. A
 * refused command leaves the state as it was and does not touch the note, except that an unknown
 * code is named there. The starting state comes from reset(), which serves both the constructor
 * and command 0x32. handle() does not look at the frame's address, so the caller must match it
 * with address() first.
 */
#include "led_board.h"

#include <cstdio>

namespace qztsim {

using qzttools::CivilTime;

Bytes ledAck() {
    return Bytes{0x0B, 0xFF, 0xB0};
}
Bytes ledRefusal() {
    return Bytes{0x0B, 0xEE, 0xB0};
}

Bytes ledData(const Bytes& data) {
    Bytes out;
    out.reserve(data.size() + 2);
    out.push_back(0x0B);
    for (uint8_t b : data) {
        out.push_back(b);
    }
    out.push_back(0xB0);
    return out;
}

// Address and command are each sent twice, and a pair that differs rejects the frame. `out` is
// written after the checks, so it is unchanged on false. Example: 0A 01 01 36 36 05 gives address
// 1, command 0x36 and the payload 05; a frame of just five bytes has an empty payload.
bool parseLedFrame(const Bytes& d, LedFrame& out) {
    if (d.size() < 5 || d[0] != 0x0A || d[1] != d[2] || d[3] != d[4]) {
        return false;
    }
    out.address = d[1];
    out.command = d[3];
    out.payload.assign(d.begin() + 5, d.end());
    return true;
}

LedBoard::LedBoard(uint8_t address) : m_address(address) {
    reset();
}

// Sets everything but m_address, so a board keeps its station number when command 0x32 resets it.
void LedBoard::reset() {
    m_clockBase = qzttools::civilToSeconds(qzttools::localNow());
    m_clockSetAt = std::chrono::steady_clock::now();
    m_title = "QZT PARKING";
    m_standby = "Welcome";
    m_message = m_standby;
    m_lastMessage.clear();
    m_freeLots = 0;
    m_pattern = 0x0F;
    m_speed = 5;
    m_style = 1;
    m_networkAddresses.clear();
}

// The clock is the time last set plus the steady time passed since, so changes to the host's clock
// do not move it. Set to 12:00:00 and read 90 seconds later, it gives 12:01:30.
CivilTime LedBoard::clockNow() const {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - m_clockSetAt)
                       .count();
    return qzttools::civilFromSeconds(m_clockBase + elapsed);
}

Bytes LedBoard::handle(const LedFrame& f, std::string& note) {
    const Bytes& p = f.payload;
    // Stores a text of minSize to 64 bytes in `target`. The size is checked first, so a refused
    // text leaves the old one in place. A minSize of 0 lets a command clear its text.
    auto textCommand = [&](std::string& target, size_t minSize, const char* what) {
        if (p.size() < minSize || p.size() > 64) {
            return ledRefusal();
        }
        target = text(p);
        note = std::string(what) + " \"" + target + "\"";
        return ledAck();
    };
    // Updates the number and the shown text together: 12 lots with "Welcome" show "Welcome, 12
    // free", where command 0x33 shows just "12 free".
    auto freeLotsCommand = [&](const char* greeting) {
        int lots = 0;
        if (!qzttools::decodeFreeLots(p, lots)) {
            return ledRefusal();
        }
        m_freeLots = lots;
        m_message = std::string(greeting) + ", " + std::to_string(lots) + " free";
        note = "shows \"" + m_message + "\"";
        return ledAck();
    };
    switch (f.command) {
        case 0x01:
            if (p.size() != 12) {
                return ledRefusal();
            }
            m_networkAddresses = p;
            note = "network addresses set";
            return ledAck();
        case 0x30: {
            CivilTime t;
            if (!qzttools::decodeClock(p, t)) {
                return ledRefusal();
            }
            m_clockBase = qzttools::civilToSeconds(t);
            m_clockSetAt = std::chrono::steady_clock::now();
            note = "clock set to " + qzttools::formatDateTime(t);
            return ledAck();
        }
        case 0x31:
            note = "clock reads " + qzttools::formatDateTime(clockNow());
            return ledData(qzttools::encodeClock(clockNow()));
        case 0x32:
            if (!p.empty()) {
                return ledRefusal();
            }
            reset();
            note = "board reset";
            return ledAck();
        case 0x33: {
            int lots = 0;
            if (!qzttools::decodeFreeLots(p, lots)) {
                return ledRefusal();
            }
            m_freeLots = lots;
            m_message = std::to_string(lots) + " free";  // the board shows its free spaces
            note = "free spaces: " + std::to_string(lots);
            return ledAck();
        }
        case 0x34:
            if (p.size() != 1 || p[0] == 0 || p[0] > 0x0F) {
                return ledRefusal();
            }
            m_pattern = p[0];
            note = "show pattern " + qzttools::toHex(p);
            return ledAck();
        case 0x35:
            note = "show pattern read";
            return ledData(Bytes{m_pattern});
        case 0x36:
            if (p.size() != 1 || p[0] < 1 || p[0] > 9) {
                return ledRefusal();
            }
            m_speed = p[0];
            note = "scroll speed " + std::to_string(m_speed);
            return ledAck();
        case 0x37:
            if (p.size() != 1 || p[0] > 3) {
                return ledRefusal();
            }
            m_style = p[0];
            note = "show style " + std::to_string(m_style);
            return ledAck();
        case 0x38:
            return textCommand(m_title, 1, "title");
        case 0x39:
            return textCommand(m_standby, 0, "standby message");
        case 0x40:
            return freeLotsCommand("Welcome");
        case 0x41:
            return freeLotsCommand("Goodbye");
        case 0x42:
            if (!p.empty()) {
                return ledRefusal();
            }
            // Replaces the shown text but keeps m_freeLots, so freeLots() still returns the last
            // number received.
            m_message = "Out of service";
            note = "shows \"" + m_message + "\"";
            return ledAck();
        case 0x43: {
            Bytes answer = textCommand(m_message, 1, "shows");
            // textCommand() reports success through its answer alone, so comparing with the
            // acknowledgement keeps a refused text out of m_lastMessage.
            if (answer == ledAck()) {
                m_lastMessage = m_message;
            }
            return answer;
        }
        default: {
            char t[64];
            std::snprintf(t, sizeof t, "unknown LED command 0x%02X refused", f.command);
            note = t;
            return ledRefusal();
        }
    }
}

}  // namespace qztsim
