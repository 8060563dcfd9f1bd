// fz_replay_main.cpp: runs a fuzz target over files and folders of inputs without libFuzzer, so
// that the seed corpora and every regression input are checked by the ordinary test suite (and
// under the sanitizers of its build). A failed property aborts, which fails the test.
//     replay_drawlog tests/fuzz/corpus/drawlog [more files or folders]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    std::vector<std::filesystem::path> files;
    for (int k = 1; k < argc; ++k) {
        std::filesystem::path p = argv[k];
        if (std::filesystem::is_directory(p)) {
            for (const auto &e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
        } else if (std::filesystem::is_regular_file(p)) {
            files.push_back(p);
        } else {
            fprintf(stderr, "replay: %s: no such file or folder\n", argv[k]);
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    for (const auto &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), bytes.size());
        LLVMFuzzerTestOneInput((const uint8_t *)bytes.data(), bytes.size());
    }
    fprintf(stderr, "replay: %zu inputs, every property held\n", files.size());
    return 0;
}
