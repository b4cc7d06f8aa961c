// tarnwick info: format, title, counts, names, message, subsongs and length of each file, as text or JSON.
#include "app/LoadReport.h"
#include "app/SongSession.h"
#include "cli/CliSupport.h"
#include "cli/Commands.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

namespace tarnwick::cli {

namespace {

// One file's facts, or why it could not be read.
struct FileFacts : SongFacts {
    std::string file;
    std::string error;
    bool durationKnown = false;
};

FileFacts gather(const std::string& path) {
    FileFacts facts;
    facts.file = path;
    SongSession song;
    if (std::string problem = loadSong(song, path); !problem.empty()) {
        facts.error = problem;
        return facts;
    }
    static_cast<SongFacts&>(facts) = song.facts();
    facts.durationKnown = facts.durationComplete || facts.durationSeconds > 0.0;
    return facts;
}

// Seconds to the millisecond, as the length is measured.
double milliseconds(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

// One file's facts as a JSON object, keys in a fixed order.
nlohmann::ordered_json toJson(const FileFacts& f) {
    nlohmann::ordered_json out;
    out["file"] = f.file;
    if (!f.error.empty()) {
        out["error"] = f.error;
        return out;
    }
    out["format"] = f.format;
    out["type"] = f.type;
    out["typeName"] = f.typeName;
    out["title"] = f.title;
    out["tracker"] = f.tracker;
    out["channels"] = f.channels;
    out["orders"] = f.orders;
    out["patterns"] = f.patterns;
    out["instruments"] = f.instrumentNames.size();
    out["samples"] = f.sampleNames.size();
    nlohmann::ordered_json subsongs = nlohmann::ordered_json::array();
    for (const auto& [start, end] : f.subsongs) subsongs.push_back({{"start", start}, {"end", end}});
    out["subsongs"] = std::move(subsongs);
    out["instrumentNames"] = f.instrumentNames;
    out["sampleNames"] = f.sampleNames;
    out["message"] = f.message;
    out["durationSeconds"] =
        f.durationKnown ? nlohmann::ordered_json(milliseconds(f.durationSeconds)) : nullptr;
    out["durationComplete"] = f.durationComplete;
    out["warnings"] = f.warnings;
    return out;
}

// The text of a JSON value: indented, or on one line; bytes that are not UTF-8 become U+FFFD, so names in
// an old code page never make the output invalid.
std::string jsonText(const nlohmann::ordered_json& value, bool indented) {
    return value.dump(indented ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The count, then the names with their numbers; blank names are left out rather than shown as empty lines.
void printNames(const char* heading, const std::vector<std::string>& names) {
    std::size_t named = 0;
    for (const std::string& name : names)
        if (!name.empty()) ++named;
    std::cout << heading << names.size();
    if (!names.empty() && named == 0)
        std::cout << " (all unnamed)";
    else if (named < names.size())
        std::cout << " (" << names.size() - named << " unnamed, not listed)";
    std::cout << '\n';
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty()) std::cout << std::setw(5) << i + 1 << "  " << names[i] << '\n';
}

void printText(const FileFacts& f) {
    std::cout << "File:        " << printable(f.file) << '\n'
              << "Format:      " << f.format << " (" << f.typeName << ")\n";
    for (std::size_t i = 0; i < f.warnings.size(); ++i)
        std::cout << (i == 0 ? "Warnings:    " : "             ") << f.warnings[i] << '\n';
    std::cout << "Title:       " << f.title << '\n'
              << "Tracker:     " << f.tracker << '\n'
              << "Channels:    " << f.channels << '\n'
              << "Orders:      " << f.orders << '\n'
              << "Patterns:    " << f.patterns << '\n'
              << "Length:      ";
    if (!f.durationKnown)
        std::cout << "unknown (no player for this format yet)\n";
    else if (!f.durationComplete)
        std::cout << "more than " << formatDuration(f.durationSeconds) << '\n';
    else
        std::cout << formatDuration(f.durationSeconds) << " (one pass)\n";
    if (f.subsongs.empty()) {
        std::cout << "Subsongs:    none (one piece)\n";
    } else {
        std::cout << "Subsongs:    " << f.subsongs.size() << '\n';
        for (std::size_t i = 0; i < f.subsongs.size(); ++i)
            std::cout << "  " << i + 1 << ": orders " << f.subsongs[i].first << " to " << f.subsongs[i].second
                      << '\n';
    }
    printNames("Instruments: ", f.instrumentNames);
    printNames("Samples:     ", f.sampleNames);
    std::cout << (f.message.empty() ? "Message:     none" : "Message:") << '\n';
    for (const std::string& line : f.message) std::cout << "  " << line << '\n';
}

} // namespace

int runInfo(const InfoOptions& options) {
    int status = kExitOk;
    // Several files with --json make an array, written as the files are read; --jsonl writes one object a
    // line, to be read (or indexed) as it comes.
    const bool array = options.json && !options.jsonLines && options.files.size() > 1;
    if (array) std::cout << "[\n";
    for (std::size_t i = 0; i < options.files.size(); ++i) {
        const FileFacts facts = gather(options.files[i]);
        if (!facts.error.empty()) {
            reportError(facts.file, facts.error);
            status = kExitFailed;
        }
        if (options.jsonLines) {
            std::cout << jsonText(toJson(facts), false) << std::endl;
        } else if (options.json) {
            std::string text = jsonText(toJson(facts), true);
            if (array) {
                // Each line of the object one step further in; strings hold no raw line breaks.
                for (std::size_t at = 0; at != std::string::npos; at = text.find('\n', at)) {
                    if (at > 0) ++at;
                    text.insert(at, "  ");
                }
            }
            std::cout << text << (array && i + 1 < options.files.size() ? ",\n" : "\n");
        } else if (facts.error.empty()) {
            if (i > 0) std::cout << '\n';
            printText(facts);
        }
    }
    if (array) std::cout << "]\n";
    return finishStandardOutput(status);
}

} // namespace tarnwick::cli
