// Replays fuzz inputs (files or directories of files) through the fuzz target, for builds
// without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Passes the whole content of each file to the target, one after another in a single process, so
// an abort in the target ends the run and the exit status reports only files that could not be
// opened.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int RunFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return 1;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int failures = 0, runs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        // A file whose name starts with a dash must be given as ./-name.
        if (!arg.empty() && arg.native()[0] == '-') continue;  // libFuzzer options
        if (std::filesystem::is_directory(arg)) {
            // Not recursive, and the order of entries is unspecified.
            for (const auto& e : std::filesystem::directory_iterator(arg)) {
                failures += RunFile(e.path());
                ++runs;
            }
        } else {
            failures += RunFile(arg);
            ++runs;
        }
    }
    // The count includes files that could not be opened.
    std::printf("replayed %d inputs\n", runs);
    return failures ? 1 : 0;
}
