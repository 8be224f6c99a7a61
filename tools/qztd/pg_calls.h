// Bounded waits on libpq connections.  A server that stops answering (a
// stopped process, a frozen host) leaves a blocking libpq call waiting for
// ever: the TCP connection stays up and keepalives see nothing wrong.  Every
// wait of the PostgreSQL back end goes through PgCalls instead: it sends the
// query and waits on the socket until a deadline; past it the connection is
// cut (its socket shut down), so libpq reports it lost and the store
// reconnects, as after any other lost connection.  Each call in progress is
// known to the health book, which reports a call stuck for long.
//
// Thread-safety: one call per connection at a time, as libpq requires;
// abandon() from any thread.
#ifndef QZT_TOOLS_QZTD_PG_CALLS_H
#define QZT_TOOLS_QZTD_PG_CALLS_H

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <string>

#include "store_backends.h"

namespace qztd {

class PgCalls {
public:
    using Clock = std::chrono::steady_clock;

    // The longest wait for one answer.  A commit can wait on another
    // collector's commit-order lock for a moment, never for this long.
    static constexpr std::chrono::seconds kCallLimit{10};
    // After abandon(): what every wait may still take.
    static constexpr std::chrono::seconds kAbandonGrace{2};

    explicit PgCalls(StoreHealthBook& book) : m_book(book) {}

    // PQexec and PQexecParams (text parameters, text results), bounded.
    // The result is null when nothing came: see reason().
    PGresult* exec(PGconn* conn, const std::string& sql);
    PGresult* execParams(PGconn* conn, const std::string& sql, int count,
                         const char* const* values);
    // Before each PQgetResult of a pipeline: waits until it will not block.
    // False when the deadline passed (the connection is cut then).
    bool awaitResult(PGconn* conn, Clock::time_point deadline);
    // The deadline of a call starting now.
    Clock::time_point deadline() const;
    // Why the last call on this thread failed: the timeout, or libpq's message.
    std::string reason(PGconn* conn) const;
    // Before a pipeline's awaitResult calls (exec and execParams do it).
    static void clearReason();

    // The process is stopping: every wait ends within kAbandonGrace.
    void abandon();

    // A call in progress, for the health book (RAII).
    class Watch {
    public:
        explicit Watch(StoreHealthBook& book) : m_book(book), m_token(book.callStarted()) {}
        ~Watch() { m_book.callEnded(m_token); }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        StoreHealthBook& m_book;
        uint64_t m_token;
    };

private:
    PGresult* collect(PGconn* conn, Clock::time_point deadline);

    StoreHealthBook& m_book;
    std::atomic<Clock::rep> m_abandonedAt{0};  // 0: not abandoned
};

// Connection keys that bound what libpq does on its own: the connection's
// setup and a peer that vanished.  The URL's own values win.
extern const char* const kPgBoundKeys[];
extern const char* const kPgBoundValues[];
constexpr int kPgBoundCount = 5;

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_PG_CALLS_H
