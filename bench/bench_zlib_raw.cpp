// The raw zlib work of queueing an uploaded batch, as a yardstick for the relay worker:
// every message of a folder of .eml files is inflated from its record and deflated again
// (zlib uncompress, then compress at the default level), with nothing else around it.
//   bench_zlib_raw FOLDER
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_zlib_raw FOLDER\n");
        return 2;
    }
    std::vector<std::string> messages;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
        if (entry.path().extension() == ".eml") {
            std::ifstream in(entry.path(), std::ios::binary);
            messages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    std::vector<std::vector<unsigned char>> records;
    uint64_t bytes = 0;
    for (const auto& m : messages) {
        uLongf n = compressBound(m.size());
        std::vector<unsigned char> z(n);
        compress(z.data(), &n, reinterpret_cast<const Bytef*>(m.data()), m.size());
        z.resize(n);
        records.push_back(std::move(z));
        bytes += m.size();
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<char> inflated;
    std::vector<unsigned char> deflated;
    uint64_t check = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        inflated.resize(messages[i].size() + 1);
        uLongf n = inflated.size();
        if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &n, records[i].data(),
                       records[i].size()) != Z_OK)
            return 1;
        uLongf m = compressBound(n);
        deflated.resize(m);
        compress(deflated.data(), &m, reinterpret_cast<const Bytef*>(inflated.data()), n);
        check += m;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("raw zlib: %zu messages (%llu bytes) inflated and deflated in %.3f s: %.0f messages/s"
                " (%llu bytes out)\n",
                records.size(), static_cast<unsigned long long>(bytes), seconds,
                records.size() / seconds, static_cast<unsigned long long>(check));
    return 0;
}
