// What a qztctl command prints: readable lines, or one JSON object with
// --json.
#ifndef QZT_TOOLS_QZTCTL_OUTPUT_H
#define QZT_TOOLS_QZTCTL_OUTPUT_H

#include <string>
#include <vector>

namespace qztctl {

class Output {
public:
    explicit Output(bool json) : m_json(json) {}
    bool json() const { return m_json; }

    // One named value.  `label` is shown in text mode, `key` in JSON.
    void text(const std::string& key, const std::string& label, const std::string& value);
    void number(const std::string& key, const std::string& label, long value);
    void flag(const std::string& key, const std::string& label, bool value);
    // A value shown as `text` and given in JSON as the literal `json` (a
    // number, true, false or null).
    void literal(const std::string& key, const std::string& label, const std::string& json,
                 const std::string& text);
    // A table: one JSON array of objects under `key`, keyed by `columns`;
    // in text mode aligned columns under `label`.  Cells are text; a column
    // whose name starts with '#' is a number in JSON (the '#' is dropped).
    void table(const std::string& key, const std::string& label,
               const std::vector<std::string>& columns,
               const std::vector<std::vector<std::string>>& rows);
    // A sentence for people; not part of the JSON object.
    void say(const std::string& sentence);

    // Prints everything collected: text lines on stdout, or the JSON object
    // {"command": ..., "ok": true, ...}.
    void print(const std::string& command) const;

    static std::string jsonString(const std::string& text);

private:
    struct Item {
        std::string key;
        std::string label;
        std::string json;  // the value as JSON
        std::string text;  // the value as shown in text mode
    };
    bool m_json;
    std::vector<Item> m_items;
};

}  // namespace qztctl

#endif  // QZT_TOOLS_QZTCTL_OUTPUT_H
