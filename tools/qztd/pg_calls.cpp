/*
 * Runs statements on a libpq connection without waiting past a deadline. exec and execParams send
 * the query, take their limit from deadline() and let collect gather the results; collect calls
 * awaitResult before each PQgetResult, so that the latter finds its answer ready. A missed
 * deadline cuts the connection and sets a flag of the calling thread. reason() turns that flag
 * into text, so it has to be asked on the same thread, before the next call clears the flag.
 */
#include "pg_calls.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace qztd {

namespace {
constexpr int kPollStepMs = 100;  // abandon() is noticed this fast
thread_local bool t_timedOut = false;
}  // namespace

const char* const kPgBoundKeys[] = {"connect_timeout", "keepalives", "keepalives_idle",
                                    "keepalives_interval", "keepalives_count"};
// Paired with the keys by index, kPgBoundCount of each. An idle peer that vanished is given up
// after about 5 + 3 * 2 = 11 s.
const char* const kPgBoundValues[] = {"3", "1", "5", "2", "3"};

PgCalls::Clock::time_point PgCalls::deadline() const {
    Clock::time_point limit = Clock::now() + kCallLimit;
    const Clock::rep abandoned = m_abandonedAt.load();
    if (abandoned != 0) {
        // With abandon() at 100 s, a call started at 105 s gets min(115, 102) = 102 s, which is
        // past: it is cut as soon as it would have to wait.
        limit = std::min(limit, Clock::time_point(Clock::duration(abandoned)) + kAbandonGrace);
    }
    return limit;
}

void PgCalls::abandon() {
    Clock::rep expected = 0;
    // Only the first abandon() is recorded, so a repeated one does not push the deadlines back.
    m_abandonedAt.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
}

bool PgCalls::awaitResult(PGconn* conn, Clock::time_point deadline) {
    while (PQisBusy(conn) != 0) {
        if (PQstatus(conn) != CONNECTION_OK) {
            return true;  // PQgetResult reports the loss at once
        }
        // abandon() may have come since the deadline was set.
        const Clock::time_point now = Clock::now();
        const Clock::rep abandoned = m_abandonedAt.load();
        if (abandoned != 0) {
            deadline =
                std::min(deadline, Clock::time_point(Clock::duration(abandoned)) + kAbandonGrace);
        }
        if (now >= deadline) {
            // Cut the connection: libpq sees it lost and every later call on
            // it fails at once; the store then connects anew.
            t_timedOut = true;
            ::shutdown(PQsocket(conn), SHUT_RDWR);
            // Reads the end of the stream, so that libpq marks the connection bad now and not at
            // some later call.
            PQconsumeInput(conn);
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The + 1 below rounds up: with 0.4 ms left the cast gives 0, and a poll of 0 ms would
        // spin.
        pollfd p{PQsocket(conn), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, kPollStepMs)));
        // The outcome of poll is not needed: after a timeout or a signal this reads nothing and
        // the loop goes round. A failure here is left for PQgetResult to report.
        if (PQconsumeInput(conn) == 0) {
            return true;
        }
    }
    return true;
}

PGresult* PgCalls::collect(PGconn* conn, Clock::time_point deadline) {
    // As PQexec: the last result, or the first error.
    PGresult* kept = nullptr;
    for (;;) {
        if (!awaitResult(conn, deadline)) {
            PQclear(kept);
            // Whatever libpq held is of a cut connection now.
            while (PGresult* r = PQgetResult(conn)) {
                PQclear(r);
            }
            return nullptr;
        }
        PGresult* r = PQgetResult(conn);
        if (r == nullptr) {
            return kept;
        }
        const ExecStatusType status = PQresultStatus(r);
        const bool keptError = kept != nullptr && PQresultStatus(kept) == PGRES_FATAL_ERROR;
        if (keptError) {
            PQclear(r);
        } else {
            PQclear(kept);
            kept = r;
        }
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            return kept;  // never used here
        }
    }
}

PGresult* PgCalls::exec(PGconn* conn, const std::string& sql) {
    t_timedOut = false;
    Watch watch(m_book);
    if (conn == nullptr || PQsendQuery(conn, sql.c_str()) != 1) {
        return nullptr;
    }
    return collect(conn, deadline());
}

PGresult* PgCalls::execParams(PGconn* conn, const std::string& sql, int count,
                              const char* const* values) {
    t_timedOut = false;
    Watch watch(m_book);
    if (conn == nullptr ||
        PQsendQueryParams(conn, sql.c_str(), count, nullptr, values, nullptr, nullptr, 0) != 1) {
        return nullptr;
    }
    return collect(conn, deadline());
}

void PgCalls::clearReason() {
    t_timedOut = false;
}

std::string PgCalls::reason(PGconn* conn) const {
    if (t_timedOut) {
        return "the server did not answer within " + std::to_string(kCallLimit.count()) +
               " s; connecting anew";
    }
    return conn != nullptr ? PQerrorMessage(conn) : "not connected";
}

}  // namespace qztd
