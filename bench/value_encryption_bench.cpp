// Encrypting and decrypting a configuration value in place through the security module (the
// test double over libcrypto, GCM API on, type 0 with the local key file): one encrypt + decrypt
// pair per iteration, 10,000 pairs each of 16-, 256- and 2,000-character values. Every call looks
// at the local key file (whose key is kept while the file is unchanged) and the encryption also
// takes the strongest cipher, so the small values show that fixed cost. BM_ValueEncryption traces
// as in service; BM_ValueEncryptionUntraced with every level off, where no trace line may cost.
// Baseline: the same AES-256-GCM sealing with a random nonce, base64 and back, called directly
// through libcrypto EVP with the key in memory. The module is handed the value alone with its
// shared context, so each of its calls sets up a cipher context of its own (the double does so):
// the baseline does the same, one for the sealing and one for the opening, instead of one reused.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/comm/gm_scrty.h"
#include "runtime/core/os_diag.h"
#include "tests/support/agent_dir.h"
#include "tests/support/security_module.h"

namespace {

constexpr int kPairs = 10000;
constexpr int kRoom = 4095;

struct Scratch {
    testsupport::AgentDir agent;
    testsupport::SecurityModule module{agent};
    // Key and alias files as the agent finds them, written long before (a file changed within the
    // last moment is read again on every call, as its time stamp cannot yet tell a rewrite).
    Scratch() {
        namespace fs = std::filesystem;
        for (const char* name : {"DATA/keys/local.key", "DATA/keys/qrn_key.txt", "DATA/CipherAlias.properties"}) {
            fs::last_write_time(agent.path() + "/" + name, fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
    }
};

Scratch& scratch() {
    static Scratch s;
    ::unsetenv("VEVERIZIR_DOUBLE_LOG");   // the double's call log is for tests only
    return s;
}

// buffered: the thread's buffered trace level with debug level 0; 5 as in service (lines up to
// level 5 are kept in memory), 0 traces nothing and puts no line together.
void value_pairs(benchmark::State& state, int buffered_level) {
    scratch();
    const int debug = OS_DIAG_get_debug_level();
    const int buffered = OS_DIAG_get_buffered_level();
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(buffered_level);
    const std::string clear(static_cast<std::size_t>(state.range(0)), 'p');
    std::vector<char> value(kRoom + 1);
    // One pair before the timing: the module's loading and start and the first reads of the key
    // and alias files happen once per process, not once per value.
    std::memcpy(value.data(), clear.c_str(), clear.size() + 1);
    if (GM_SCRTY_encrypt(0, value.data(), kRoom) != 1 || GM_SCRTY_decrypt(0, value.data(), kRoom) != 1) std::abort();
    for (auto _ : state) {
        std::memcpy(value.data(), clear.c_str(), clear.size() + 1);
        if (GM_SCRTY_encrypt(0, value.data(), kRoom) != 1) std::abort();
        if (GM_SCRTY_decrypt(0, value.data(), kRoom) != 1) std::abort();
        benchmark::DoNotOptimize(value.data());
    }
    OS_DIAG_set_debug_level(debug);
    OS_DIAG_set_buffered_level(buffered);
    if (clear != value.data()) std::abort();
    state.SetItemsProcessed(state.iterations());
}

void BM_ValueEncryption(benchmark::State& state) { value_pairs(state, 5); }
void BM_ValueEncryptionUntraced(benchmark::State& state) { value_pairs(state, 0); }

// The plain-code baseline: seal, encode, decode, open.
void BM_PlainEvp(benchmark::State& state) {
    const std::string clear(static_cast<std::size_t>(state.range(0)), 'p');
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    const int n = static_cast<int>(clear.size());
    std::vector<unsigned char> sealed(static_cast<std::size_t>(n) + 28), opened(static_cast<std::size_t>(n) + 16);
    std::vector<unsigned char> text(4 * (sealed.size() + 2) / 3 + 4), decoded(sealed.size() + 4);
    for (auto _ : state) {
        int len = 0, fin = 0;
        RAND_bytes(sealed.data(), 12);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        if (c == nullptr || EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, sealed.data()) != 1 ||
            EVP_EncryptUpdate(c, sealed.data() + 12, &len, reinterpret_cast<const unsigned char*>(clear.data()), n) != 1 ||
            EVP_EncryptFinal_ex(c, sealed.data() + 12 + len, &fin) != 1 ||
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + n) != 1) {
            std::abort();
        }
        EVP_CIPHER_CTX_free(c);
        const int t = EVP_EncodeBlock(text.data(), sealed.data(), static_cast<int>(sealed.size()));
        if (EVP_DecodeBlock(decoded.data(), text.data(), t) < 0) std::abort();
        c = EVP_CIPHER_CTX_new();
        if (c == nullptr || EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, decoded.data()) != 1 ||
            EVP_DecryptUpdate(c, opened.data(), &len, decoded.data() + 12, n) != 1 ||
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, decoded.data() + 12 + n) != 1 ||
            EVP_DecryptFinal_ex(c, opened.data() + len, &fin) != 1) {
            std::abort();
        }
        EVP_CIPHER_CTX_free(c);
        benchmark::DoNotOptimize(opened.data());
    }
    if (std::memcmp(opened.data(), clear.data(), clear.size()) != 0) std::abort();
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ValueEncryption)->Arg(16)->Arg(256)->Arg(2000)->Iterations(kPairs);
BENCHMARK(BM_ValueEncryptionUntraced)->Arg(16)->Arg(256)->Arg(2000)->Iterations(kPairs);
BENCHMARK(BM_PlainEvp)->Arg(16)->Arg(256)->Arg(2000)->Iterations(kPairs);
