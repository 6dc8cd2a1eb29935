#pragma once

// The catalogue's tables, each written in a file of its own and read by
// RivodeToolData: the input schemas as one JSON document, and the
// descriptions by key.

struct RivodeToolDescriptionEntry {
    const char *key;
    const char *text;
};

extern const char kRivodeToolSchemas[];
extern const RivodeToolDescriptionEntry kRivodeToolDescriptions[];
extern const int kRivodeToolDescriptionCount;
