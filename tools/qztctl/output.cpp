/*
 * Collects the results of a command as items that each hold a JSON form and a text form, and
 * writes one of the two at the end. The adding methods build both forms at once and append them to
 * one list, so the order of calls is the order of output. Nothing reaches stdout before print(),
 * which picks the form by the JSON flag and leaves the list as it is.
 */
#include "output.h"

#include <algorithm>
#include <cstdio>

namespace qztctl {

std::string Output::jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void Output::text(const std::string& key, const std::string& label, const std::string& value) {
    m_items.push_back(Item{key, label, jsonString(value), value});
}

void Output::number(const std::string& key, const std::string& label, long value) {
    m_items.push_back(Item{key, label, std::to_string(value), std::to_string(value)});
}

void Output::flag(const std::string& key, const std::string& label, bool value) {
    m_items.push_back(Item{key, label, value ? "true" : "false", value ? "yes" : "no"});
}

void Output::literal(const std::string& key, const std::string& label, const std::string& json,
                     const std::string& text) {
    m_items.push_back(Item{key, label, json, text});
}

void Output::say(const std::string& sentence) {
    // The empty key keeps the sentence out of the JSON object, and the empty label makes print()
    // write it without a "label:" prefix.
    m_items.push_back(Item{"", "", "", sentence});
}

void Output::table(const std::string& key, const std::string& label,
                   const std::vector<std::string>& columns,
                   const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::string> names;
    std::vector<bool> numeric;
    for (const auto& c : columns) {
        numeric.push_back(!c.empty() && c[0] == '#');
        names.push_back(numeric.back() ? c.substr(1) : c);
    }
    std::string json = "[";
    for (size_t r = 0; r < rows.size(); ++r) {
        json += r ? ",{" : "{";
        // A row shorter than the header gives an object with fewer keys; cells beyond the last
        // column are dropped.
        for (size_t c = 0; c < names.size() && c < rows[r].size(); ++c) {
            // A cell of a '#' column goes in unquoted, so the caller must supply a valid JSON
            // number there.
            json += (c ? "," : "") + jsonString(names[c]) + ":" +
                    (numeric[c] ? rows[r][c] : jsonString(rows[r][c]));
        }
        json += "}";
    }
    json += "]";

    std::vector<size_t> width(names.size());
    for (size_t c = 0; c < names.size(); ++c) {
        width[c] = names[c].size();
        for (const auto& row : rows) {
            if (c < row.size()) {
                width[c] = std::max(width[c], row[c].size());
            }
        }
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out = " ";
        for (size_t c = 0; c < names.size(); ++c) {
            // A missing cell becomes blanks, which keeps later columns aligned. The padding cannot
            // underflow, because width[c] is the maximum over the header and every cell of that
            // column.
            std::string cell = c < cells.size() ? cells[c] : "";
            out += " " + cell + std::string(width[c] - cell.size(), ' ');
        }
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        return out + "\n";
    };
    std::string text = label + ":\n" + line(names);
    for (const auto& row : rows) {
        text += line(row);
    }
    // Drops the last newline, since print() adds one after each item.
    text.pop_back();
    // The label is already inside the text; leaving the field empty keeps it out of the width
    // computed in print().
    m_items.push_back(Item{key, "", json, text});
}

void Output::print(const std::string& command) const {
    if (m_json) {
        std::string out = "{\"command\":" + jsonString(command) + ",\"ok\":true";
        for (const auto& item : m_items) {
            if (!item.key.empty()) {
                out += "," + jsonString(item.key) + ":" + item.json;
            }
        }
        std::printf("%s}\n", out.c_str());
        return;
    }
    size_t width = 0;
    for (const auto& item : m_items) {
        width = std::max(width, item.label.size());
    }
    for (const auto& item : m_items) {
        if (item.label.empty() && item.text.empty()) {
            continue;  // a value for JSON only
        }
        if (item.label.empty()) {
            std::printf("%s\n", item.text.c_str());
        } else {
            // Pads after the colon so that values line up: with labels "At" and "Records stored"
            // the width is 14, and "At:" is followed by 12 spaces and the separating one.
            std::printf("%s:%s %s\n", item.label.c_str(),
                        std::string(width - item.label.size(), ' ').c_str(), item.text.c_str());
        }
    }
}

}  // namespace qztctl
