// The sample cards in devices/cards/, for the tests that go over every one
// of them: a kind added with its card is tested without a list to extend.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace cardreader::test {

inline const std::filesystem::path SampleCardsDir =
    std::filesystem::path(CARDREADER_SOURCE_DIR) / "devices" / "cards";

// Every devices/cards/*.card, in name order so a failure repeats.
inline std::vector<std::filesystem::path> SampleCardFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(SampleCardsDir))
        if (entry.path().extension() == ".card") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// A card file's keys and values, read the simple way a person reads them
// (no quotes, no raw keys: the sample cards use neither).
inline std::map<std::string, std::string> CardValues(const std::filesystem::path& file) {
    const auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t") + 1);
        return s;
    };
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return values;
}

}  // namespace cardreader::test
