/* The C interface from C: compiled as C99 with -Wall -Wextra -pedantic.
 * Every status code comes from a real situation against a loopback peer
 * that plays a parking controller (answering, silent, refusing or gluing
 * two answers together). */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/qzt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Changed by the main thread only, as the peer thread makes no checks, so it needs no lock. */
static int g_failures = 0;

/* A failure is counted and the run goes on, so one run reports every failed check. The loop
   wrapper makes the macro a single statement that is usable after an `if`. */
#define CHECK(cond)                                                                           \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            fprintf(stderr, "%s:%d: CHECK(%s) failed (last error: %s)\n", __FILE__, __LINE__, \
                    #cond, qzt_last_error());                                                 \
            ++g_failures;                                                                     \
        }                                                                                     \
    } while (0)

/* Evaluates `expr` once, since it is usually a call with effects on the device. `expected` is
   evaluated several times and should stay a constant. */
#define CHECK_STATUS(expr, expected)                                                               \
    do {                                                                                           \
        int got_ = (expr);                                                                         \
        if (got_ != (expected)) {                                                                  \
            fprintf(stderr, "%s:%d: %s gave %d (%s), expected %d (%s); detail: %s\n", __FILE__,    \
                    __LINE__, #expr, got_, qzt_strerror(got_), (expected), qzt_strerror(expected), \
                    qzt_last_error());                                                             \
            ++g_failures;                                                                          \
        }                                                                                          \
    } while (0)

/* ------------------------------------------------------------------------
 * A loopback controller.
 * ------------------------------------------------------------------------ */

enum peer_mode { PEER_ANSWERS, PEER_SILENT, PEER_GLUED };

/* State shared between the tests and the peer thread. `lock` guards `stop`, `mode`,
   `set_time_status` and `frames`; `fd` and `port` are set before the thread starts and are then
   read without it. */
struct peer {
    int fd;
    int port;
    pthread_t thread;
    pthread_mutex_t lock;
    int stop;
    enum peer_mode mode;
    unsigned char set_time_status; /* the status answered to command 0x02 */
    int frames;                    /* command frames received */
};

static struct peer g_peer;

/* Builds one answer frame in `out`, which must have room for n + 5 bytes: 0xAC, the kind, the
   body, the XOR and the byte sum of the body, then 0xCA. For the body 24 12 24 10 00 00 04 (hex)
   the XOR is 0x06, the sum 0x6E and the frame 12 bytes long. */
static size_t answer(unsigned char* out, unsigned char kind, const unsigned char* body, size_t n) {
    unsigned char x = 0, s = 0;
    size_t i;
    out[0] = 0xAC;
    out[1] = kind;
    for (i = 0; i < n; ++i) {
        out[2 + i] = body[i];
        x ^= body[i];
        /* The sum is kept to its low 8 bits. */
        s = (unsigned char)(s + body[i]);
    }
    out[2 + n] = x;
    out[3 + n] = s;
    out[4 + n] = 0xCA;
    return n + 5;
}

/* Serves one datagram per turn: reads the stop flag, waits briefly, takes the command from byte 5
   and replies according to the mode the test has set. Timeouts and datagrams also use up turns, so
   the thread ends even if `peer_stop` is not reached. */
static void* peer_main(void* arg) {
    /* `qzt_read_time` hands these bytes back as hex digits, "24122410000004". */
    static const unsigned char clock_body[7] = {0x24, 0x12, 0x24, 0x10, 0x00, 0x00, 0x04};
    /* The confirming status 0x88, then the count in two bytes, high byte first. */
    static const unsigned char count_body[3] = {0x88, 0x00, 0x12};
    int turns;
    (void)arg;
    /* Bounded: at most 60 s of 50 ms polls. */
    for (turns = 0; turns < 1200; ++turns) {
        struct pollfd p;
        unsigned char in[2048], out[128];
        unsigned char status[1];
        struct sockaddr_in from;
        socklen_t from_len = sizeof from;
        ssize_t n;
        size_t len = 0;
        int stop, silent, glued;
        pthread_mutex_lock(&g_peer.lock);
        /* Copied under the lock and tested after the unlock, so the thread does not leave the loop
           with the lock held. */
        stop = g_peer.stop;
        pthread_mutex_unlock(&g_peer.lock);
        if (stop) {
            break;
        }
        p.fd = g_peer.fd;
        p.events = POLLIN;
        /* The timeout of 50 ms also limits how long `peer_stop` has to wait for an idle thread. */
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        n = recvfrom(g_peer.fd, in, sizeof in, 0, (struct sockaddr*)&from, &from_len);
        /* The length check guarantees that byte 5 exists. `n` is signed, so a failed `recvfrom`
           with -1 is dropped here too. */
        if (n < 12 || in[0] != 0xA5) {
            continue;
        }
        pthread_mutex_lock(&g_peer.lock);
        /* Counted before the mode is looked at, so frames that get no reply are included. */
        ++g_peer.frames;
        /* Mode and status are read under one lock, so a reply cannot mix the settings of two
           `peer_set` calls. */
        silent = g_peer.mode == PEER_SILENT;
        glued = g_peer.mode == PEER_GLUED;
        status[0] = in[5] == 0x02 ? g_peer.set_time_status : 0x88;
        pthread_mutex_unlock(&g_peer.lock);
        if (silent) {
            continue;
        }
        switch (in[5]) {
            case 0x03:
                len = answer(out, 0x03, clock_body, sizeof clock_body);
                break;
            case 0x06:
                len = answer(out, 0x02, count_body, sizeof count_body);
                break;
            default:
                len = answer(out, 0x02, status, 1);
                break;
        }
        /* The longest answer is 12 bytes, so the doubled one takes 24 of the 128 in `out`. */
        if (glued) {
            /* Two answers in one datagram. */
            memcpy(out + len, out, len);
            len *= 2;
        }
        /* Replying to the sender's own address lets this one socket serve several open handles at
           once. */
        sendto(g_peer.fd, out, len, 0, (struct sockaddr*)&from, from_len);
    }
    return NULL;
}

static void peer_start(void) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    /* Zeroing also selects PEER_ANSWERS, the first value of the enum. */
    memset(&g_peer, 0, sizeof g_peer);
    pthread_mutex_init(&g_peer.lock, NULL);
    g_peer.set_time_status = 0x88;
    g_peer.fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* Port 0 lets the system pick a free port, which `getsockname` then reads back for the tests. */
    addr.sin_port = 0;
    if (g_peer.fd < 0 || bind(g_peer.fd, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        getsockname(g_peer.fd, (struct sockaddr*)&addr, &len) != 0) {
        perror("peer socket");
        /* Exit status 2 tells a failed setup apart from failed checks, which give 1. */
        exit(2);
    }
    g_peer.port = ntohs(addr.sin_port);
    /* Started last, because the thread reads `fd` without the lock. */
    pthread_create(&g_peer.thread, NULL, peer_main, NULL);
}

static void peer_stop(void) {
    pthread_mutex_lock(&g_peer.lock);
    g_peer.stop = 1;
    pthread_mutex_unlock(&g_peer.lock);
    /* The join comes before the close, so the thread is no longer polling the descriptor when it
       goes away. */
    pthread_join(g_peer.thread, NULL);
    close(g_peer.fd);
}

/* Takes effect with the next frame the peer handles. Tests that change the mode or status set
   PEER_ANSWERS and 0x88 again, since the tests share this peer. */
static void peer_set(enum peer_mode mode, unsigned char set_time_status) {
    pthread_mutex_lock(&g_peer.lock);
    g_peer.mode = mode;
    g_peer.set_time_status = set_time_status;
    pthread_mutex_unlock(&g_peer.lock);
}

static int peer_frames(void) {
    int n;
    pthread_mutex_lock(&g_peer.lock);
    n = g_peer.frames;
    pthread_mutex_unlock(&g_peer.lock);
    return n;
}

/* Needs a peer that answers, because opening waits for a reply from the device. Returns 0 after a
   failed open; the failure is counted and the caller goes on. */
static QZT_SDK_HANDLE open_peer(void) {
    QZT_SDK_HANDLE h = 0;
    CHECK_STATUS(qzt_open("127.0.0.1", g_peer.port, &h), QZT_OK);
    CHECK(h != 0);
    return h;
}

/* ------------------------------------------------------------------------
 * Tests.
 * ------------------------------------------------------------------------ */

static void test_version_and_texts(void) {
    static const int codes[] = {
        QZT_OK,         QZT_E_ARGUMENT,        QZT_E_NOT_OPEN, QZT_E_NO_ANSWER,
        QZT_E_REFUSED,  QZT_E_BAD_ANSWER,      QZT_E_SEND,     QZT_E_BUFFER,
        QZT_E_TOO_MANY, QZT_E_OUTCOME_UNKNOWN, QZT_E_INTERNAL};
    size_t i, j;
    char expected[32];
    snprintf(expected, sizeof expected, "%d.%d.%d", QZT_VERSION_MAJOR, QZT_VERSION_MINOR,
             QZT_VERSION_PATCH);
    CHECK(strcmp(qzt_version(), expected) == 0);
    CHECK(strcmp(qzt_version(), QZT_VERSION_STRING) == 0);
    for (i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        CHECK(strcmp(qzt_strerror(codes[i]), "unknown status") != 0);
        /* Compares each text with those before it, so no two codes may share a message. */
        for (j = 0; j < i; ++j) {
            CHECK(strcmp(qzt_strerror(codes[i]), qzt_strerror(codes[j])) != 0);
        }
    }
    CHECK(strcmp(qzt_strerror(-99), "unknown status") == 0);
}

/* Bad arguments are refused before anything leaves the host. */
static void test_bad_arguments(QZT_SDK_HANDLE h) {
    char out[64];
    /* Starts at a value other than 0 so that the check below shows the failed open clearing it. */
    QZT_SDK_HANDLE other = 123;
    /* Taken after the handle was opened, as opening itself sends a frame. The peer counts a frame
       before answering it, so that one is already included. */
    int before = peer_frames();
    CHECK_STATUS(qzt_open(NULL, g_peer.port, &other), QZT_E_ARGUMENT);
    CHECK(other == 0);
    CHECK_STATUS(qzt_open("lane-1", g_peer.port, &other), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_open("192.168.1.300", g_peer.port, &other), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_open("127.0.0.1", 0, &other), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_open("127.0.0.1", -1, &other), QZT_E_ARGUMENT);
    /* The first value above the 16-bit range; cut to 16 bits it would become 0. */
    CHECK_STATUS(qzt_open("127.0.0.1", 65536, &other), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_open("127.0.0.1", g_peer.port, NULL), QZT_E_ARGUMENT);
    /* Three hex digits do not make whole bytes, and the error text must say so. The next call has
       an even length but no hex digits. */
    CHECK_STATUS(qzt_set_time(h, "123"), QZT_E_ARGUMENT);
    CHECK(strstr(qzt_last_error(), "odd") != NULL);
    CHECK_STATUS(qzt_set_time(h, "zz"), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_set_time(h, NULL), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_write_setup(h, 24, 0), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_write_setup(h, 5, 2), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_write_setup(h, 12, 256), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_read_time(h, NULL, 64), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_read_time(h, out, 0), QZT_E_ARGUMENT);
    /* One byte is too short for a raw command; the two bytes "0104" are accepted in the next test. */
    CHECK_STATUS(qzt_raw(h, "01", out, sizeof out), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_set_address(h, "lane-1", 5000, "127.0.0.1", 6000), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_barrier(h, 5), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_record_count(h, NULL), QZT_E_ARGUMENT);
    CHECK(peer_frames() == before);
}

static void test_answers_and_buffers(QZT_SDK_HANDLE h) {
    char out[QZT_RESULT_MAX];
    char tiny[4];
    unsigned long count = 0;
    CHECK_STATUS(qzt_read_time(h, out, sizeof out), QZT_OK);
    CHECK(strcmp(out, "24122410000004") == 0);
    CHECK_STATUS(qzt_record_count(h, &count), QZT_OK);
    /* The count bytes 00 12 are read as a binary number, so the result is 18, not 12. */
    CHECK(count == 0x12);
    CHECK_STATUS(qzt_set_time(h, "24122410000004"), QZT_OK);
    CHECK_STATUS(qzt_barrier(h, QZT_BARRIER_OPEN), QZT_OK);
    CHECK_STATUS(qzt_delete_record(h), QZT_OK);
    /* A raw command answered with a bare confirmation. */
    CHECK_STATUS(qzt_raw(h, "0104", out, sizeof out), QZT_OK);
    CHECK(strcmp(out, "0") == 0);

    /* Too small: as much as fits, the needed size reported. */
    CHECK_STATUS(qzt_read_time(h, tiny, sizeof tiny), QZT_E_BUFFER);
    /* Four characters hold three digits and the terminator. The full text has 14 digits, so the
       reported size is 15, and a buffer of exactly 15 must succeed. */
    CHECK(strcmp(tiny, "241") == 0);
    CHECK(qzt_last_needed_size() == 15);
    CHECK_STATUS(qzt_read_time(h, out, 15), QZT_OK);

    /* The plain calls and the C interface share handles. */
    CHECK(QZT_Park_ReadTime(h, out, (int)sizeof out) == 0);
    CHECK(strcmp(out, "24122410000004") == 0);
}

static void test_refusal(QZT_SDK_HANDLE h) {
    /* Only the answer to command 0x02 carries this status; other commands are still confirmed with
       0x88. */
    peer_set(PEER_ANSWERS, 0xE2);
    CHECK_STATUS(qzt_set_time(h, "24122410000004"), QZT_E_REFUSED);
    CHECK(qzt_last_device_status() == 0xE2);
    CHECK(strlen(qzt_last_error()) > 0);
    peer_set(PEER_ANSWERS, 0x88);
    CHECK_STATUS(qzt_set_time(h, "24122410000004"), QZT_OK);
    /* The detail stays that of the last failure, like errno. */
    CHECK(qzt_last_device_status() == 0xE2);
    CHECK_STATUS(qzt_set_time(h, "1"), QZT_E_ARGUMENT);
    /* A new failure replaces the whole detail: -1 stands for no device status, and the size is 0
       because no buffer was too small. */
    CHECK(qzt_last_device_status() == -1);
    CHECK(qzt_last_needed_size() == 0);
}

static void test_silent(QZT_SDK_HANDLE h) {
    char out[64];
    QZT_SDK_HANDLE other = 0;
    peer_set(PEER_SILENT, 0x88);
    CHECK_STATUS(qzt_read_time(h, out, sizeof out), QZT_E_NO_ANSWER);
    /* The buffer must hold an empty string after a failure, not leftover bytes. */
    CHECK(strcmp(out, "") == 0);
    /* The deletion frame went out; without a confirmation nobody knows
     * whether the record is gone. */
    CHECK_STATUS(qzt_delete_record(h), QZT_E_OUTCOME_UNKNOWN);
    CHECK_STATUS(qzt_open("127.0.0.1", g_peer.port, &other), QZT_E_NO_ANSWER);
    CHECK(other == 0);
    peer_set(PEER_ANSWERS, 0x88);
}

/* An answer that cannot be used, and a frame that cannot be sent. */
static void test_bad_answer_and_failed_send(QZT_SDK_HANDLE h) {
    char out[64];
    QZT_SDK_HANDLE other = 0;
    peer_set(PEER_GLUED, 0x88);
    /* Both copies are valid frames by themselves; the datagram as a whole must be rejected. */
    CHECK_STATUS(qzt_read_time(h, out, sizeof out), QZT_E_BAD_ANSWER);
    peer_set(PEER_ANSWERS, 0x88);
    /* Sending to the broadcast address needs SO_BROADCAST, which the
     * library's socket does not set. */
    CHECK_STATUS(qzt_open("255.255.255.255", 9, &other), QZT_E_SEND);
    CHECK(other == 0);
}

/* Expects no other open handle for the loopback address, since the limit of 10 counts per address.
   That is why `main` closes its own handle first. */
static void test_limits_and_closing(void) {
    QZT_SDK_HANDLE h[11];
    QZT_SDK_HANDLE plain;
    char out[64];
    int i;
    for (i = 0; i < 10; ++i) {
        h[i] = open_peer();
    }
    CHECK_STATUS(qzt_open("127.0.0.1", g_peer.port, &h[10]), QZT_E_TOO_MANY);
    CHECK(h[10] == 0);
    /* Another written form of the same address counts together. */
    CHECK_STATUS(qzt_open("127.1", g_peer.port, &h[10]), QZT_E_TOO_MANY);
    for (i = 0; i < 10; ++i) {
        CHECK_STATUS(qzt_close(h[i]), QZT_OK);
    }
    CHECK_STATUS(qzt_close(h[0]), QZT_E_NOT_OPEN);
    CHECK_STATUS(qzt_close(0), QZT_E_NOT_OPEN);
    CHECK_STATUS(qzt_read_time(h[0], out, sizeof out), QZT_E_NOT_OPEN);
    CHECK_STATUS(qzt_delete_record(h[0]), QZT_E_NOT_OPEN);

    /* A port above 32767 turns negative in the `short`, 40000 into -25536 for example. The test
       relies on the plain call using the same 16 bits as the port. */
    plain = QZT_Park_OpenDevice_TCP("127.0.0.1", (short)g_peer.port);
    CHECK(plain != 0);
    CHECK_STATUS(qzt_read_time(plain, out, sizeof out), QZT_OK);
    CHECK_STATUS(qzt_close(plain), QZT_OK);
    /* The plain close returns 0 even for a handle that is already closed, where `qzt_close`
       reports QZT_E_NOT_OPEN. */
    CHECK(QZT_Park_CloseDevice(plain) == 0);
}

/* The wait mode: both values taken, anything else refused, answers read the
 * same way in event mode. */
static void test_wait(QZT_SDK_HANDLE h) {
    char out[QZT_RESULT_MAX];
    CHECK_STATUS(qzt_set_wait(h, 2), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_set_wait(h, -1), QZT_E_ARGUMENT);
    CHECK_STATUS(qzt_set_wait(h, QZT_WAIT_EVENT), QZT_OK);
    CHECK_STATUS(qzt_read_time(h, out, sizeof out), QZT_OK);
    CHECK(strcmp(out, "24122410000004") == 0);
    /* Puts polling back, so the tests that follow on this handle do not run in event mode. */
    CHECK_STATUS(qzt_set_wait(h, QZT_WAIT_POLLING), QZT_OK);
    CHECK_STATUS(qzt_read_time(h, out, sizeof out), QZT_OK);
    CHECK(strcmp(out, "24122410000004") == 0);
    CHECK_STATUS(qzt_set_wait(0, QZT_WAIT_EVENT), QZT_E_NOT_OPEN);
}

/* The tests share one handle and one peer, so their order matters: each leaves the peer answering
   for the next, and the handle is closed before the limit test opens its ten. */
int main(void) {
    QZT_SDK_HANDLE h;
    peer_start();
    test_version_and_texts();
    h = open_peer();
    test_bad_arguments(h);
    test_answers_and_buffers(h);
    test_wait(h);
    test_refusal(h);
    test_silent(h);
    test_bad_answer_and_failed_send(h);
    CHECK_STATUS(qzt_close(h), QZT_OK);
    test_limits_and_closing();
    peer_stop();
    if (g_failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    printf("all C interface checks passed\n");
    return 0;
}
