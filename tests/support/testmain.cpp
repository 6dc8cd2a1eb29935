#include "tests/support/testenv.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

std::map<std::string, TestEntry> &entries()
{
    static std::map<std::string, TestEntry> map;
    return map;
}

std::string baseName(const char *path, bool dropExtension)
{
    std::string name(path ? path : "");
    const auto slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    if (dropExtension) {
        const auto dot = name.find_last_of('.');
        if (dot != std::string::npos)
            name.erase(dot);
    }
    return name;
}

// Names the test children of a test start through the program's real path
// (ssh or git asking for a password, a second window, a child run without
// ripgrep) come back to.
constexpr char kTestVariable[] = "VORLEX_TEST_CASE";

} // namespace

bool registerTestEntry(const char *file, TestEntry entry)
{
    const auto [it, added] = entries().emplace(baseName(file, true), entry);
    if (!added)
        std::fprintf(stderr, "two tests named %s in one program\n", it->first.c_str());
    return added;
}

int main(int argc, char **argv)
{
    const auto find = [](const std::string &name) {
        const auto it = entries().find(name);
        return it == entries().end() ? TestEntry{} : it->second;
    };
    // ctest starts a test through a link named after it.
    std::string name = baseName(argv[0], false);
    TestEntry entry = find(name);
    if (!entry && argc > 1 && (entry = find(argv[1]))) {
        name = argv[1];
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    if (!entry) {
        name = qEnvironmentVariable(kTestVariable).toStdString();
        entry = find(name);
    }
    if (!entry) {
        std::fprintf(stderr, "usage: %s TEST [Qt Test arguments]\nthe tests:", argv[0]);
        for (const auto &[test, unused] : entries())
            std::fprintf(stderr, " %s", test.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    qputenv(kTestVariable, QByteArray::fromStdString(name));
    // The test sees itself under its own name, as its application name too.
    static std::string self;
    self = argv[0];
    const auto slash = self.find_last_of('/');
    self = (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + name;
    argv[0] = self.data();
    return entry(argc, argv);
}
