/*
 * Forks and execs a program with its three standard streams on pipes, feeds the input, then polls
 * both output pipes until each reaches end of file or the deadline passes. Only then is the child
 * reaped, so the exit code and the collected text describe the same finished run.
 */
#include "support/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace qzt_test {

using Clock = std::chrono::steady_clock;

ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& input,
                      const std::vector<std::string>& env, int timeoutMs) {
    ProgramRun r;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The originals must go once duplicated: a child still holding in[1] would never see its
        // own standard input end.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        for (const auto& e : env) {
            putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held these write ends, the reads below would never report end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        r.err = "cannot write the input";
    }
    close(in[1]);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && Clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (auto& f : fds) {
            if (f.fd >= 0 && (f.revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                ssize_t n = read(f.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    close(f.fd);
                    // poll skips negative descriptors, so a finished stream stays in the array
                    // harmlessly.
                    f.fd = -1;
                    --open;
                } else {
                    (&f == &fds[0] ? r.out : r.err).append(buffer, static_cast<size_t>(n));
                }
            }
        }
    }
    if (open > 0) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, including the SIGKILL above, gives -1.
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (auto& f : fds) {
        if (f.fd >= 0) {
            close(f.fd);
        }
    }
    return r;
}

}  // namespace qzt_test
