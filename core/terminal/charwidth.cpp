#include "core/terminal/charwidth.h"

#include <algorithm>
#include <iterator>

namespace {

struct CharRange {
    char32_t first;
    char32_t last;
};

#include "core/terminal/charwidth_table.inc"

template<std::size_t N>
bool inRanges(const CharRange (&ranges)[N], char32_t codePoint)
{
    const auto it = std::upper_bound(std::begin(ranges), std::end(ranges), codePoint,
                                     [](char32_t value, const CharRange &range) { return value < range.first; });
    return it != std::begin(ranges) && codePoint <= std::prev(it)->last;
}

} // namespace

int terminalCharWidth(char32_t codePoint)
{
    // Latin, Greek and the rest below the first combining marks: one column.
    if (codePoint < 0x300)
        return 1;
    if (inRanges(kDoubleWidth, codePoint))
        return 2;
    if (inRanges(kZeroWidth, codePoint))
        return 0;
    return 1;
}
