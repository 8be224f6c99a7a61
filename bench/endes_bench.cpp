// The card cryptography against OpenSSL's DES, per call and key schedule
// included on both sides.  After the runs a summary gives the time ratio
// qztsdk / OpenSSL of each pair.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/des.h>
#include <qztsdk/endes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const_DES_cblock* cblock(const unsigned char* p) {
    return reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(p));
}

// Each call takes the previous result as its input and a key that changes
// every call, so no work can be hoisted out of the loop on either side.
void varyKey(unsigned char* key, std::size_t n, std::uint64_t i) {
    key[0] ^= static_cast<unsigned char>(i);
    key[n - 1] ^= static_cast<unsigned char>(i >> 8);
}

unsigned char gKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// Runs `call(key)` once per iteration with a key of KeyLength bytes that
// starts as gKey and changes every call.
template <std::size_t KeyLength, typename Call>
void withVaryingKey(benchmark::State& state, Call call) {
    unsigned char key[KeyLength];
    std::memcpy(key, gKey, KeyLength);
    std::uint64_t i = 0;
    for (auto _ : state) {
        varyKey(key, KeyLength, ++i);
        call(key);
    }
}

// Enciphers one block in place, key schedule included, with
// `encipher(block, key)`, each result the input of the next call.
template <std::size_t KeyLength, typename Encipher>
void chainedBlock(benchmark::State& state, Encipher encipher) {
    unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    withVaryingKey<KeyLength>(state, [&](unsigned char* key) {
        encipher(block, key);
        benchmark::DoNotOptimize(block);
    });
}

void endesQztsdk(benchmark::State& state) {
    chainedBlock<8>(state,
                    [](unsigned char* block, unsigned char* key) { endes(block, key, block); });
}

void endesOpenssl(benchmark::State& state) {
    chainedBlock<8>(state, [](unsigned char* block, unsigned char* key) {
        DES_key_schedule ks;
        DES_set_key_unchecked(cblock(key), &ks);
        DES_ecb_encrypt(cblock(block), reinterpret_cast<DES_cblock*>(block), &ks, DES_ENCRYPT);
    });
}

void tripleQztsdk(benchmark::State& state) {
    chainedBlock<16>(
        state, [](unsigned char* block, unsigned char* key) { triple_des(block, block, key); });
}

void tripleOpenssl(benchmark::State& state) {
    chainedBlock<16>(state, [](unsigned char* block, unsigned char* key) {
        DES_key_schedule k1, k2;
        DES_set_key_unchecked(cblock(key), &k1);
        DES_set_key_unchecked(cblock(key + 8), &k2);
        DES_ecb2_encrypt(cblock(block), reinterpret_cast<DES_cblock*>(block), &k1, &k2,
                         DES_ENCRYPT);
    });
}

// The same retail MAC on OpenSSL: CBC-MAC under K1 from the initial value,
// then decipher with K2 and encipher with K1.
void opensslMac(const unsigned char* data, long length, const unsigned char* key,
                unsigned char* mac) {
    DES_key_schedule k1, k2;
    DES_set_key_unchecked(cblock(key), &k1);
    DES_set_key_unchecked(cblock(key + 8), &k2);
    unsigned char chain[8] = {mac[0], mac[1], mac[2], mac[3], 0, 0, 0, 0};
    DES_cbc_cksum(data, reinterpret_cast<DES_cblock*>(chain), length, &k1, cblock(chain));
    DES_ecb_encrypt(cblock(chain), reinterpret_cast<DES_cblock*>(chain), &k2, DES_DECRYPT);
    DES_ecb_encrypt(cblock(chain), reinterpret_cast<DES_cblock*>(chain), &k1, DES_ENCRYPT);
    std::memcpy(mac, chain, 4);
}

constexpr int kMacLength = 64;

// The data the MAC runs over: bytes 0, 7, 14, ...
void fillMacData(unsigned char* data) {
    for (int i = 0; i < kMacLength; ++i) {
        data[i] = static_cast<unsigned char>(i * 7);
    }
}

// The MAC of the same data under a key that changes every call, with
// `mac(data, key, result)`.
template <typename Mac>
void macOfData(benchmark::State& state, Mac mac) {
    unsigned char data[kMacLength], result[4] = {};
    fillMacData(data);
    withVaryingKey<16>(state, [&](unsigned char* key) {
        mac(data, key, result);
        benchmark::DoNotOptimize(result);
    });
}

void calmacQztsdk(benchmark::State& state) {
    macOfData(state, [](unsigned char* data, unsigned char* key, unsigned char* mac) {
        calmac(data, kMacLength, key, mac);
    });
}

void calmacOpenssl(benchmark::State& state) {
    macOfData(state, [](unsigned char* data, unsigned char* key, unsigned char* mac) {
        opensslMac(data, kMacLength, key, mac);
    });
}

// Both sides of each pair must compute the same thing.
bool sidesAgree() {
    unsigned char data[kMacLength], key[16], a[8], b[8];
    fillMacData(data);
    std::memcpy(key, gKey, 16);
    DES_key_schedule k1, k2;
    DES_set_key_unchecked(cblock(key), &k1);
    DES_set_key_unchecked(cblock(key + 8), &k2);
    endes(data, key, a);
    DES_ecb_encrypt(cblock(data), reinterpret_cast<DES_cblock*>(b), &k1, DES_ENCRYPT);
    bool same = std::memcmp(a, b, 8) == 0;
    triple_des(data, a, key);
    DES_ecb2_encrypt(cblock(data), reinterpret_cast<DES_cblock*>(b), &k1, &k2, DES_ENCRYPT);
    same = same && std::memcmp(a, b, 8) == 0;
    std::memset(a, 0x5A, 4);
    std::memset(b, 0x5A, 4);
    calmac(data, kMacLength, key, a);
    opensslMac(data, kMacLength, key, b);
    return same && std::memcmp(a, b, 4) == 0;
}

// Prints the usual console output and keeps each run's CPU time per call
// (the median when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration && !m_median.count(name)) {
                m_time[name] = run.GetAdjustedCPUTime();
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_time[name] = run.GetAdjustedCPUTime();
                m_median[name] = true;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        std::printf("\nratio qztsdk / OpenSSL (CPU time per call, key schedule included):\n");
        for (const char* pair : {"endes", "triple_des", "calmac_64B"}) {
            const auto ours = m_time.find(std::string(pair) + "/qztsdk");
            const auto theirs = m_time.find(std::string(pair) + "/openssl");
            if (ours == m_time.end() || theirs == m_time.end()) {
                continue;
            }
            std::printf("  %-12s %8.1f ns / %8.1f ns = %.2f\n", pair, ours->second, theirs->second,
                        ours->second / theirs->second);
        }
    }

private:
    std::map<std::string, double> m_time;
    std::map<std::string, bool> m_median;
};

}  // namespace

BENCHMARK(endesQztsdk)->Name("endes/qztsdk");
BENCHMARK(endesOpenssl)->Name("endes/openssl");
BENCHMARK(tripleQztsdk)->Name("triple_des/qztsdk");
BENCHMARK(tripleOpenssl)->Name("triple_des/openssl");
BENCHMARK(calmacQztsdk)->Name("calmac_64B/qztsdk");
BENCHMARK(calmacOpenssl)->Name("calmac_64B/openssl");

int main(int argc, char** argv) {
    if (!sidesAgree()) {
        std::fprintf(stderr, "endes_bench: qztsdk and OpenSSL disagree\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
