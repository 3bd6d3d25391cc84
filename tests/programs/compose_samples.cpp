// Writes the sample messages (the golden ones and the generated table) into a folder, with
// manifest.json saying what each must contain, for the parse-back test in Python:
//   compose_samples FOLDER
// Exit status 1 when a sample could not be composed without errors.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>

#include "mime/compose/ComposeSamples.h"

namespace {
bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: compose_samples FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    setenv("TZ", composesamples::kZone, 1);
    tzset();
    std::vector<composesamples::Sample> samples = composesamples::GoldenSamples();
    for (auto& s : composesamples::TableSamples(folder)) samples.push_back(std::move(s));
    for (auto& s : composesamples::HostileSamples()) samples.push_back(std::move(s));
    std::string manifest = "[\n";
    bool ok = true;
    for (size_t i = 0; i < samples.size(); ++i) {
        const composesamples::Sample& s = samples[i];
        for (const auto& a : s.attachments)
            if (!a.data && !WriteFile(mime::ToAnsi(a.entry.sourcePath), a.fileBytes)) ok = false;
        composesamples::Composed composed =
            composesamples::Compose(s, composesamples::FixedEnvironment());
        // A refused description is checked by the test against its reason.
        if (s.refusal.empty()) {
            for (const CMimeError& e : composed.errors) {
                std::cerr << s.name << ": error " << e.code << " " << mime::ToAnsi(e.message)
                          << "\n";
                ok = false;
            }
        }
        const std::string file = s.name + ".eml";
        if (!WriteFile(folder + "/" + file, composed.message)) ok = false;
        manifest += composesamples::ManifestEntry(s, file, composed) +
                    (i + 1 < samples.size() ? ",\n" : "\n");
    }
    manifest += "]\n";
    if (!WriteFile(folder + "/manifest.json", manifest)) ok = false;
    return ok ? 0 : 1;
}
