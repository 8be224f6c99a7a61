// Small helpers shared by the tests: hex literals, a private working folder.
#ifndef QZT_TESTS_SUPPORT_TEST_UTIL_H
#define QZT_TESTS_SUPPORT_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace qzt_test {

using Bytes = std::vector<uint8_t>;

// "A5 51 51" or "A55151" -> bytes.  Aborts the test binary on bad input.
Bytes hexBytes(const std::string& text);
// Bytes -> upper-case hex text without separators.
std::string hexOf(const Bytes& bytes);
// Concatenation.
Bytes operator+(Bytes a, const Bytes& b);

// Runs the test in a fresh temporary folder (the library's config file and
// log folder are relative to the working directory) and removes it after.
class TempCwd {
public:
    TempCwd();
    ~TempCwd();
    TempCwd(const TempCwd&) = delete;
    TempCwd& operator=(const TempCwd&) = delete;
    const std::string& path() const { return m_path; }

    // Writes `content` to `name` inside the folder.
    void writeFile(const std::string& name, const std::string& content) const;
    // The whole content of `name`, or "" when it does not exist.
    std::string readFile(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    std::string m_previous;
    std::string m_path;
};

// Switches logging on for the current working directory.
void enableLogging();
// The lines of today's log file in the current working directory.
std::vector<std::string> todaysLogLines();

}  // namespace qzt_test

#endif  // QZT_TESTS_SUPPORT_TEST_UTIL_H
