#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class NgramIndex;

// The stored form of an n-gram index: index.bin (file table and gram
// directory), postings.bin (the ids of every gram) and metadata.json.
namespace NgramIndexFiles {

// The steps of a save in their order. A fault hook answers true to make a
// step fail, so tests can stop a save anywhere.
enum class Step {
    CreateFolder,
    OpenIndex,
    WriteIndex,
    OpenPostings,
    WritePostings,
    OpenMetadata,
    WriteMetadata,
    RetireIndex,
    CommitPostings,
    CommitMetadata,
    CommitIndex,
};
using FaultHook = std::function<bool(Step)>;

struct Encoded {
    QByteArray index;
    QByteArray postings;
    QByteArray metadata;
};

[[nodiscard]] Encoded encode(const NgramIndex &index);
[[nodiscard]] bool save(const NgramIndex &index, const QString &dir, const FaultHook &fault = {});

} // namespace NgramIndexFiles
