#pragma once

#include <QByteArray>

#include <atomic>

// The sign-in challenge's proof of work: the first counter whose SHA-256 over
// "<nonce>:<counter>" begins with at least `difficulty` zero bits.
class ProofOfWork final {
public:
    ProofOfWork() = delete;

    // The counter, or -1 when none up to `limit` (inclusive) fits, the input is
    // refused (empty nonce, difficulty outside 8..24), `cancel` was set or the
    // program's work was told to stop.
    [[nodiscard]] static qint64 solve(const QByteArray &nonce, int difficulty, qint64 limit,
                                      const std::atomic_bool *cancel = nullptr);
    [[nodiscard]] static int leadingZeroBits(const QByteArray &bytes);
    // The attempt limit for a difficulty: 64 times the expected attempts.
    [[nodiscard]] static qint64 limitFor(int difficulty);
};
