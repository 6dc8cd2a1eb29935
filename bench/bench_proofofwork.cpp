// ProofOfWork::solve at difficulty 20 beside the same search written as a
// plain loop over OpenSSL's SHA256(), on the same nonces; both must find the
// same counters.

#include "bench/benchtiming.h"
#include "core/account/proofofwork.h"

#include <QByteArray>
#include <QList>

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>

namespace {

// Counts zero bits from the front of the digest. Whole zero bytes add 8 each, and the first other
// byte ends the count. __builtin_clz works on 32 bits, so the 24 above the byte are taken off: a
// digest beginning 00 1F gives 8 + 27 - 24 = 11. It is undefined for 0, which the loop has already
// passed over; a digest of zeros only gives 256.
int leadingZeroBits(const unsigned char *digest)
{
    int count = 0;
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        if (digest[i] == 0) {
            count += 8;
            continue;
        }
        return count + __builtin_clz(digest[i]) - 24;
    }
    return count;
}

// Hashes "nonce:counter" with the counter in decimal, from 0 up to and including the limit, and
// returns the first counter that reaches the difficulty, or -1 if none does. The nonce, the colon
// and the digits must fit into the 256-byte buffer.
long long opensslSolve(const QByteArray &nonce, int difficulty, long long limit)
{
    char buffer[256];
    const int prefix = nonce.size() + 1;
    memcpy(buffer, nonce.constData(), nonce.size());
    buffer[nonce.size()] = ':';
    unsigned char digest[SHA256_DIGEST_LENGTH];
    char digits[24];
    for (long long counter = 0; counter <= limit; ++counter) {
        // Digits written by hand, as solve() does, so the two differ in the hashing only.
        char *p = digits + sizeof digits;
        unsigned long long v = static_cast<unsigned long long>(counter);
        // The body runs before the test, so counter 0 gives the digit "0" and not an empty string.
        // Digits are written from the end backwards; a long long has at most 19, which fit into
        // the 24 bytes.
        do {
            *--p = char('0' + v % 10);
            v /= 10;
        } while (v);
        const size_t n = size_t(digits + sizeof digits - p);
        // The nonce and the colon stay in place between rounds, and only the digits behind them
        // are replaced. The length passed to the hash sets the end, so no terminator is needed.
        memcpy(buffer + prefix, p, n);
        SHA256(reinterpret_cast<const unsigned char *>(buffer), size_t(prefix) + n, digest);
        if (leadingZeroBits(digest) >= difficulty)
            return counter;
    }
    return -1;
}

} // namespace

int main()
{
    // One digest in 2^20 reaches 20 zero bits, so a nonce takes about a million hashes on average.
    constexpr int kDifficulty = 20;
    QList<QByteArray> nonces;
    for (int i = 0; i < 8; ++i)
        nonces.append("bench-nonce-" + QByteArray::number(i * 7919));
    const qint64 limit = ProofOfWork::limitFor(kDifficulty);

    // Worked out before the timing. Both timed sides are compared with these counters, so a fast
    // but wrong search cannot give a figure.
    QList<qint64> expected;
    for (const QByteArray &nonce : nonces)
        expected.append(opensslSolve(nonce, kDifficulty, limit));
    qint64 attempts = 0;
    // Counting starts at 0, so finding counter e took e + 1 hashes: a hit at 0 still cost one.
    for (qint64 e : expected)
        attempts += e + 1;

    const BenchTiming::PairMs t = BenchTiming::bestPairMs(
        3,
        [&] {
            for (int i = 0; i < nonces.size(); ++i)
                if (ProofOfWork::solve(nonces.at(i), kDifficulty, limit) != expected.at(i))
                    return false;
            return true;
        },
        [&] {
            for (int i = 0; i < nonces.size(); ++i)
                if (opensslSolve(nonces.at(i), kDifficulty, limit) != expected.at(i))
                    return false;
            return true;
        });
    // A negative time stands for a side that did not find the expected counters.
    if (t.first < 0 || t.second < 0) {
        std::printf("wrong result\n");
        return 1;
    }
    std::printf("proof of work, difficulty %d, %lld nonces, %lld hashes in all\n", kDifficulty,
                static_cast<long long>(nonces.size()), static_cast<long long>(attempts));
    // Hashes per millisecond divided by 1000 are millions per second: 8,000,000 hashes in 400 ms
    // are 20,000 per ms, printed as 20.00.
    std::printf("  ProofOfWork::solve   %9.1f ms  (%.2f M hashes/s)\n", t.first, attempts / t.first / 1000.0);
    std::printf("  OpenSSL SHA256 loop  %9.1f ms  (%.2f M hashes/s)\n", t.second, attempts / t.second / 1000.0);
    std::printf("  ratio                %9.2f  (goal at most 1.5)\n", t.first / t.second);
    return 0;
}
