/*
 * Searches for the sign-in challenge's counter by trying 0, 1, 2 and so on, hashing the nonce, a
 * colon and the counter's digits each time. The solver looks only at the digest's leading bytes
 * and stops at the first match, at the limit, or when told to cancel.
 */
#include "core/account/proofofwork.h"

#include "core/app/asyncwork.h"

#include <QCryptographicHash>

#include <bit>

namespace {
constexpr qint64 kCancelCheckEvery = 4096;

// Writes the counter's decimal digits ending just before `end`; returns the first digit.
char *writeDecimal(quint64 value, char *end)
{
    char *p = end;
    // A do-while, so that 0 still yields the digit "0".
    do {
        *--p = char('0' + value % 10);
        value /= 10;
    } while (value);
    return p;
}
}

int ProofOfWork::leadingZeroBits(const QByteArray &bytes)
{
    int count = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            count += 8;
            continue;
        }
        count += std::countl_zero(byte);
        break;
    }
    return count;
}

qint64 ProofOfWork::limitFor(int difficulty)
{
    if (difficulty < 0 || difficulty > 24)
        return -1;
    // Difficulty 8 gives 256 * 64 = 16384 attempts; the largest, 24, gives 2^30, well within
    // qint64.
    return (qint64(1) << difficulty) * 64;
}

qint64 ProofOfWork::solve(const QByteArray &nonce, int difficulty, qint64 limit, const std::atomic_bool *cancel)
{
    if (nonce.isEmpty() || difficulty < 8 || difficulty > 24 || limit < 0)
        return -1;
    const int fullBytes = difficulty / 8;
    // Selects the bits to test in the byte after the full zero bytes. Difficulty 20 has fullBytes
    // 2 and 0xFF00 >> 4 = 0x0FF0, cut to 0xF0: the third byte needs its upper four bits clear.
    const auto lastMask = static_cast<unsigned char>(0xFF00 >> (difficulty % 8));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray prefix = nonce;
    prefix.append(':');
    char digits[24];
    char *const end = digits + sizeof digits;
    for (qint64 counter = 0; counter <= limit; ++counter) {
        // Solved on the work pool: a program that ends stops it too.
        if (counter % kCancelCheckEvery == 0
            && ((cancel && cancel->load(std::memory_order_relaxed)) || AsyncWork::stopping()))
            return -1;
        hash.reset();
        hash.addData(prefix);
        const char *first = writeDecimal(quint64(counter), end);
        hash.addData(QByteArrayView(first, end - first));
        const QByteArrayView digest = hash.resultView();
        const auto *d = reinterpret_cast<const unsigned char *>(digest.data());
        bool fits = true;
        for (int i = 0; i < fullBytes && fits; ++i)
            fits = d[i] == 0;
        if (fits && (difficulty % 8 == 0 || (d[fullBytes] & lastMask) == 0))
            return counter;
    }
    return -1;
}
