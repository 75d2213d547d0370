// Per-datagram encryption and decryption with a warm transformer pair, for a
// 60-byte voice frame and a 1200-byte datagram, AES-256-CBC and ChaCha20, with
// and without an IV pool. The "opensslAllocs" counter counts OpenSSL's heap
// allocations per operation (the steady state should show 0). The password
// key benchmark shows what setting a new password costs, once.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "shared/crypto/PasswordKeys.h"
#include "shared/crypto/Random.h"
#include "shared/crypto/Transformer.h"

namespace {

std::atomic<uint64_t> g_opensslAllocations{0};

void* countingMalloc(size_t size, const char*, int) {
  g_opensslAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
void* countingRealloc(void* old, size_t size, const char*, int) {
  g_opensslAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(old, size);
}
void plainFree(void* pointer, const char*, int) { std::free(pointer); }

// Must run before OpenSSL allocates anything; -1 in the counter when it did not.
const bool g_counting = CRYPTO_set_mem_functions(countingMalloc, countingRealloc, plainFree) == 1;

struct Fixture {
  std::vector<uint8_t> key = std::vector<uint8_t>(32, 0x5A);
  std::vector<uint8_t> pool = std::vector<uint8_t>(8192);
  std::unique_ptr<Crypto::Transformer> encryptor;
  std::unique_ptr<Crypto::Transformer> decryptor;

  Fixture(Crypto::Transformer::Algorithm_t algorithm, bool withPool) {
    if (!Crypto::randomBytes(pool.data(), pool.size())) std::abort();
    encryptor = Crypto::newEncryptor(algorithm, key.data(), 256);
    decryptor = Crypto::newDecryptor(algorithm, key.data(), 256);
    if (withPool) {
      encryptor->setIvPool(pool.data(), pool.size());
      decryptor->setIvPool(pool.data(), pool.size());
    }
  }
};

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["opensslAllocs"] =
      g_counting ? benchmark::Counter(static_cast<double>(g_opensslAllocations.load() - before),
                                      benchmark::Counter::kAvgIterations)
                 : benchmark::Counter(-1);
}

// Arguments: algorithm, pool (0/1), datagram bytes.
void BM_Encrypt(benchmark::State& state) {
  Fixture fixture(static_cast<Crypto::Transformer::Algorithm_t>(state.range(0)), state.range(1) != 0);
  const std::vector<uint8_t> plain(static_cast<size_t>(state.range(2)), 0x42);
  std::vector<uint8_t> out(plain.size() + Crypto::Transformer::kMaxExpansion);
  fixture.encryptor->transform(plain.data(), plain.size(), 0, out.data());  // warm
  const uint64_t before = g_opensslAllocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.encryptor->transform(plain.data(), plain.size(), 0, out.data()));
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(2));
}

void BM_Decrypt(benchmark::State& state) {
  Fixture fixture(static_cast<Crypto::Transformer::Algorithm_t>(state.range(0)), state.range(1) != 0);
  const std::vector<uint8_t> plain(static_cast<size_t>(state.range(2)), 0x42);
  std::vector<uint8_t> cipher(plain.size() + Crypto::Transformer::kMaxExpansion);
  cipher.resize(fixture.encryptor->transform(plain.data(), plain.size(), 0, cipher.data()));
  std::vector<uint8_t> out(cipher.size());
  fixture.decryptor->transform(cipher.data(), cipher.size(), 0, out.data());  // warm
  const uint64_t before = g_opensslAllocations.load();
  for (auto _ : state) {
    if (fixture.decryptor->transform(cipher.data(), cipher.size(), 0, out.data()) != plain.size()) {
      state.SkipWithError("decryption failed");
      break;
    }
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(2));
}

void datagramArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"algorithm", "pool", "bytes"});
  for (int64_t algorithm : {1, 2}) {
    for (int64_t pool : {0, 1}) {
      for (int64_t bytes : {60, 1200}) benchmark->Args({algorithm, pool, bytes});
    }
  }
}

// Baseline: what a datagram costs without a warm transformer (a fresh
// context and key schedule, one generator call for the IV), AES-256-CBC.
void BM_EncryptFreshContext(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 0x5A);
  const std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 0x42);
  std::vector<uint8_t> out(plain.size() + Crypto::Transformer::kMaxExpansion);
  for (auto _ : state) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    int last = 0;
    const bool ok = Crypto::randomBytes(out.data(), 16) &&
                    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), out.data()) == 1 &&
                    EVP_EncryptUpdate(context, out.data() + 16, &written, plain.data(),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(context, out.data() + 16 + written, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) {
      state.SkipWithError("encryption failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The one-time cost of a password: the 15000-iteration key derivation.
void BM_PasswordKey(benchmark::State& state) {
  const uint8_t password[32] = {1, 2, 3};
  uint8_t key[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crypto::aesKeyFromPassword(password, sizeof(password), key));
  }
}

}  // namespace

BENCHMARK(BM_Encrypt)->Apply(datagramArguments);
BENCHMARK(BM_Decrypt)->Apply(datagramArguments);
BENCHMARK(BM_EncryptFreshContext)->ArgName("bytes")->Arg(60)->Arg(1200);
BENCHMARK(BM_PasswordKey)->Unit(benchmark::kMillisecond);
