/*
 * Keeps a snapshot of each board's visible state with the time it last changed, in a list that
 * runs parallel to the boards by index. Opening takes the first snapshots and writes the file;
 * each update compares fresh states with them and rewrites the file only on a difference. The
 * boards are held as plain pointers, so they must outlive their use here. Until a path is set,
 * updates do nothing.
 */
#include "board_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qztsim {

namespace {

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // Board texts are bytes, not always UTF-8: anything else is escaped.
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string utcNow() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

// The joined text serves only for comparison and is never split again.
std::string stateOf(const LedBoard& b) {
    return std::to_string(b.freeLots()) + "\n" + b.shown() + "\n" + b.title() + "\n" +
           b.lastMessage();
}

}  // namespace

bool BoardFile::open(const std::string& path, std::vector<std::pair<int, const LedBoard*>> boards) {
    m_path = path;
    m_boards = std::move(boards);
    const std::string now = utcNow();
    for (const auto& b : m_boards) {
        m_seen.push_back({stateOf(*b.second), now});
    }
    return write();
}

void BoardFile::update() {
    if (m_path.empty()) {
        return;
    }
    bool changed = false;
    for (size_t i = 0; i < m_boards.size(); ++i) {
        std::string state = stateOf(*m_boards[i].second);
        if (state != m_seen[i].state) {
            // Only the board that differs gets a new time; the others keep theirs.
            m_seen[i] = {state, utcNow()};
            changed = true;
        }
    }
    if (changed) {
        write();
    }
}

bool BoardFile::write() {
    std::string text = "{\"boards\":[";
    for (size_t i = 0; i < m_boards.size(); ++i) {
        const LedBoard& b = *m_boards[i].second;
        text += std::string(i ? "," : "") + "\n  {\"port\":" + std::to_string(m_boards[i].first) +
                ",\"station\":" + std::to_string(b.address()) +
                ",\"free\":" + std::to_string(b.freeLots()) + ",\"text\":" + jsonText(b.shown()) +
                ",\"title\":" + jsonText(b.title()) + ",\"message\":" + jsonText(b.lastMessage()) +
                ",\"changed_at\":" + jsonText(m_seen[i].changedAt) + "}";
    }
    text += "\n]}\n";
    // The temporary file sits beside the target, so the rename stays within one folder.
    const std::string temp = m_path + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close() comes first in the expression so that it runs even after a short write; either
    // failure prevents the rename and leaves the previous file in place.
    ok = ::close(fd) == 0 && ok;
    return ok && std::rename(temp.c_str(), m_path.c_str()) == 0;
}

}  // namespace qztsim
