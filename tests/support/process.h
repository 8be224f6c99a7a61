// Running a program of the project to its end, for the end-to-end tests.
#ifndef QZT_TESTS_SUPPORT_PROCESS_H
#define QZT_TESTS_SUPPORT_PROCESS_H

#include <string>
#include <vector>

namespace qzt_test {

// What a program printed and how it ended (-1: killed or not started).
struct ProgramRun {
    int exit = -1;
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] a path) with `input` on its standard input and `env`
// ("NAME=value") added to its environment, to its end or at most
// `timeoutMs`, after which it is killed.
ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& input = "",
                      const std::vector<std::string>& env = {}, int timeoutMs = 10000);

}  // namespace qzt_test

#endif  // QZT_TESTS_SUPPORT_PROCESS_H
