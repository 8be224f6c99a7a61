// qzt_udp_relay: a hostile network between a UDP client and its peers, for
// the end-to-end tests (the test machines have no netem).  Each --forward
// PORT opens one socket on 127.0.0.1 that clients send to; their datagrams go
// on to 127.0.0.1:PORT ("up"), and what comes back goes to the last client
// ("down").  Per direction a datagram may be lost, sent twice, and delayed by
// a fixed time plus a uniform jitter; delays reorder datagrams as a real
// network would.
//
//   qzt_udp_relay --forward 5000 [--forward 5001 ...] [--seed N]
//       [--up-drop P] [--up-dup P] [--up-delay MS] [--up-jitter MS]
//       [--down-drop P] [--down-dup P] [--down-delay MS] [--down-jitter MS]
//       [--duration S]
//
// Prints "relay 127.0.0.1:<listen port> <target port>" per forward, then
// "ready", on stdout; on SIGTERM (or after --duration) one line of counts
// per direction on stderr and exit 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The signal handlers do nothing but set this flag, as little else is allowed in a handler. The
// main loop looks at it once a round.
volatile sig_atomic_t g_stop = 0;

// There is one object per direction for all forwards together, so the counts are sums over them.
// `passed` counts datagrams, not sends: of 10 datagrams with 1 dropped and 3 doubled, passed is 9
// and doubled 3, and 12 sends are queued.
struct Direction {
    double drop = 0;
    double dup = 0;
    int delayMs = 0;
    int jitterMs = 0;
    long passed = 0;
    long dropped = 0;
    long doubled = 0;
};

// With two sockets, the one a datagram arrives on tells its direction. Clients get answers from
// the same port they sent to, and the target sees `back` as its peer. Only the latest client is
// remembered, so a new one also receives answers to requests of the one before.
struct Forward {
    int targetPort = 0;
    int front = -1;  // clients send here
    int back = -1;   // talks to the target
    sockaddr_in client{};
    bool haveClient = false;
    sockaddr_in target{};
};

// The bytes are a copy because the receive buffer is reused at once. The address is a copy too, so
// a change of client does not redirect what is already queued.
struct Pending {
    int fd;
    sockaddr_in to;
    std::vector<unsigned char> bytes;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "qzt_udp_relay: %s\n", why.c_str());
    std::exit(2);
}

// Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket must be
// non-blocking, as the main loop reads until a receive fails.
int boundSocket(int port, int& boundPort) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        usage("cannot bind a socket on 127.0.0.1");
    }
    // A large receive buffer keeps bursts from being lost in the relay's own socket, where they
    // would not show in the counts. The kernel may grant less than the 4 MiB asked for.
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    boundPort = ntohs(a.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Forward> forwards;
    Direction up;
    Direction down;
    unsigned seed = 1;
    long durationS = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // `i` is captured by reference, so taking a value also moves the option loop past it.
        // share() goes through here too, so each option must call just one of them, once.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(opt + " needs a value");
            }
            return argv[++i];
        };
        auto share = [&] {
            const double v = std::atof(value().c_str());
            if (v < 0 || v > 1) {
                usage(opt + " takes a share from 0 to 1");
            }
            return v;
        };
        if (opt == "--forward") {
            Forward f;
            f.targetPort = std::atoi(value().c_str());
            forwards.push_back(f);
        } else if (opt == "--seed") {
            seed = static_cast<unsigned>(std::atol(value().c_str()));
        } else if (opt == "--duration") {
            durationS = std::atol(value().c_str());
        } else if (opt == "--up-drop") {
            up.drop = share();
        } else if (opt == "--up-dup") {
            up.dup = share();
        } else if (opt == "--up-delay") {
            up.delayMs = std::atoi(value().c_str());
        } else if (opt == "--up-jitter") {
            up.jitterMs = std::atoi(value().c_str());
        } else if (opt == "--down-drop") {
            down.drop = share();
        } else if (opt == "--down-dup") {
            down.dup = share();
        } else if (opt == "--down-delay") {
            down.delayMs = std::atoi(value().c_str());
        } else if (opt == "--down-jitter") {
            down.jitterMs = std::atoi(value().c_str());
        } else {
            usage("unknown option " + opt);
        }
    }
    if (forwards.empty()) {
        usage("no --forward given");
    }
    // The handlers are in place before "ready" is printed, so a parent that waits for that line
    // can send SIGTERM and still get the counts.
    signal(SIGTERM, [](int) { g_stop = 1; });
    signal(SIGINT, [](int) { g_stop = 1; });

    for (auto& f : forwards) {
        int port = 0;
        f.front = boundSocket(0, port);
        int ignored = 0;
        f.back = boundSocket(0, ignored);
        f.target.sin_family = AF_INET;
        f.target.sin_port = htons(static_cast<uint16_t>(f.targetPort));
        f.target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::printf("relay 127.0.0.1:%d %d\n", port, f.targetPort);
    }
    std::printf("ready\n");
    // Into a pipe stdout is fully buffered, and without the flush the parent would wait for lines
    // that never leave the process.
    std::fflush(stdout);

    // The seed fixes the sequence of draws, but which datagram gets which draw depends on the
    // order of arrival.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    // Sorted by due time, so the first entry is always the next to send. It must be a multimap, as
    // two datagrams may fall due at the same instant.
    std::multimap<Clock::time_point, Pending> due;
    auto schedule = [&](Direction& d, int fd, const sockaddr_in& to, const unsigned char* data,
                        size_t n) {
        // The draw is below 1 and may be 0, so a share of 0 never drops. A dropped datagram uses
        // up one draw; others use one more for doubling and one per copy if there is jitter.
        if (unit(random) < d.drop) {
            ++d.dropped;
            return;
        }
        const int copies = unit(random) < d.dup ? 2 : 1;
        d.doubled += copies - 1;
        for (int c = 0; c < copies; ++c) {
            // The draw is stretched from 0..1 to -1..1, so the jitter goes both ways. With delay
            // 300 and jitter 200, a draw of 0.25 gives -0.5 * 200 = -100, hence 200 ms. Each copy
            // draws its own delay and may overtake the other; a jitter above the delay is cut at
            // zero.
            double ms = d.delayMs + (d.jitterMs > 0 ? (unit(random) * 2 - 1) * d.jitterMs : 0);
            if (ms < 0) {
                ms = 0;
            }
            due.emplace(Clock::now() + std::chrono::microseconds(static_cast<long>(ms * 1000)),
                        Pending{fd, to, std::vector<unsigned char>(data, data + n)});
        }
        ++d.passed;
    };

    const auto end = Clock::now() + std::chrono::seconds(durationS);
    std::vector<pollfd> fds;
    for (auto& f : forwards) {
        fds.push_back({f.front, POLLIN, 0});
        fds.push_back({f.back, POLLIN, 0});
    }
    unsigned char buffer[65536];
    while (g_stop == 0 && Clock::now() < end) {
        // At most 50 ms, so that the stop flag and the end time are noticed on an idle network. An
        // overdue entry gives a negative rest, which becomes 0. The rest is cut to whole
        // milliseconds, so poll may wake just before the entry is due and the loop goes round
        // again.
        int waitMs = 50;
        if (!due.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  due.begin()->first - Clock::now())
                                  .count();
            waitMs = static_cast<int>(std::max<long>(0, std::min<long>(waitMs, left)));
        }
        // The result is not needed: every socket is tried below anyway, and an idle one costs a
        // single failed receive.
        poll(fds.data(), fds.size(), waitMs);
        for (size_t i = 0; i < forwards.size(); ++i) {
            Forward& f = forwards[i];
            // The bound of 256 keeps a flood on one socket from holding up the others and the
            // sends that are due. Only a negative result ends the loop, since a length of 0 is a
            // valid empty datagram and is passed on.
            for (int k = 0; k < 256; ++k) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(f.front, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) {
                    break;
                }
                f.client = from;
                f.haveClient = true;
                schedule(up, f.back, f.target, buffer, static_cast<size_t>(n));
            }
            for (int k = 0; k < 256; ++k) {
                ssize_t n = recv(f.back, buffer, sizeof buffer, 0);
                if (n < 0) {
                    break;
                }
                // Before the first client datagram there is nowhere to send an answer, so it is
                // discarded and not counted.
                if (f.haveClient) {
                    schedule(down, f.front, f.client, buffer, static_cast<size_t>(n));
                }
            }
        }
        // The time is taken once, so the sending loop ends even if more entries fall due
        // meanwhile; they go out in the next round.
        const auto now = Clock::now();
        while (!due.empty() && due.begin()->first <= now) {
            const Pending& p = due.begin()->second;
            sendto(p.fd, p.bytes.data(), p.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
            // `p` refers into the map, so the entry may be erased only after the send.
            due.erase(due.begin());
        }
    }
    // The counts are made when a datagram is queued, so those still waiting for their time at the
    // stop are included though they are never sent.
    std::fprintf(stderr, "up passed %ld dropped %ld doubled %ld\n", up.passed, up.dropped,
                 up.doubled);
    std::fprintf(stderr, "down passed %ld dropped %ld doubled %ld\n", down.passed, down.dropped,
                 down.doubled);
    return 0;
}
