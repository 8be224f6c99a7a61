// The --boards file: what each simulated LED board shows now, as JSON,
//   {"boards":[{"port":6000,"station":1,"free":123,"text":"123 free",
//               "title":"QZT PARKING","message":"FULL","changed_at":"..."}]}
// replaced as a whole (written to a temporary file and renamed) on every
// change, so a reader never sees half of it.
#ifndef QZT_TOOLS_QZTSIM_BOARD_FILE_H
#define QZT_TOOLS_QZTSIM_BOARD_FILE_H

#include <string>
#include <vector>

#include "led_board.h"

namespace qztsim {

class BoardFile {
public:
    // Remembers the boards (port and object) and writes the file once.
    bool open(const std::string& path, std::vector<std::pair<int, const LedBoard*>> boards);
    // After a frame: writes the file again when a board shows something new.
    void update();

private:
    struct Seen {
        std::string state;  // free, text, title and message as last written
        std::string changedAt;
    };
    bool write();

    std::string m_path;
    std::vector<std::pair<int, const LedBoard*>> m_boards;
    std::vector<Seen> m_seen;
};

}  // namespace qztsim

#endif  // QZT_TOOLS_QZTSIM_BOARD_FILE_H
