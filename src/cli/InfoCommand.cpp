// tarnwick info: format, title, counts, names, message, subsongs and length of each file, as text or JSON.
#include "app/LoadReport.h"
#include "app/SongSession.h"
#include "cli/CliSupport.h"
#include "cli/Commands.h"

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

std::string jsonNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string jsonStrings(const std::vector<std::string>& items, const char* indent) {
    if (items.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += indent;
        out += "  " + jsonString(items[i]);
        out += i + 1 < items.size() ? ",\n" : "\n";
    }
    return out + indent + "]";
}

std::string toJson(const FileFacts& f, const char* indent) {
    std::ostringstream out;
    const std::string in = std::string(indent) + "  ";
    out << indent << "{\n" << in << "\"file\": " << jsonString(f.file) << ",\n";
    if (!f.error.empty()) {
        out << in << "\"error\": " << jsonString(f.error) << "\n" << indent << "}";
        return out.str();
    }
    out << in << "\"format\": " << jsonString(f.format) << ",\n"
        << in << "\"type\": " << f.type << ",\n"
        << in << "\"typeName\": " << jsonString(f.typeName) << ",\n"
        << in << "\"title\": " << jsonString(f.title) << ",\n"
        << in << "\"tracker\": " << jsonString(f.tracker) << ",\n"
        << in << "\"channels\": " << f.channels << ",\n"
        << in << "\"orders\": " << f.orders << ",\n"
        << in << "\"patterns\": " << f.patterns << ",\n"
        << in << "\"instruments\": " << f.instrumentNames.size() << ",\n"
        << in << "\"samples\": " << f.sampleNames.size() << ",\n"
        << in << "\"subsongs\": [";
    for (std::size_t i = 0; i < f.subsongs.size(); ++i)
        out << (i ? ", " : "") << "{\"start\": " << f.subsongs[i].first
            << ", \"end\": " << f.subsongs[i].second << "}";
    out << "],\n"
        << in << "\"instrumentNames\": " << jsonStrings(f.instrumentNames, in.c_str()) << ",\n"
        << in << "\"sampleNames\": " << jsonStrings(f.sampleNames, in.c_str()) << ",\n"
        << in << "\"message\": " << jsonStrings(f.message, in.c_str()) << ",\n"
        << in << "\"durationSeconds\": " << (f.durationKnown ? jsonNumber(f.durationSeconds) : "null")
        << ",\n"
        << in << "\"durationComplete\": " << (f.durationComplete ? "true" : "false") << ",\n"
        << in << "\"warnings\": " << jsonStrings(f.warnings, in.c_str()) << "\n"
        << indent << "}";
    return out.str();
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
    const bool array = options.json && options.files.size() > 1;
    if (array) std::cout << "[\n";
    for (std::size_t i = 0; i < options.files.size(); ++i) {
        const FileFacts facts = gather(options.files[i]);
        if (!facts.error.empty()) {
            reportError(facts.file, facts.error);
            status = kExitFailed;
        }
        if (options.json) {
            std::cout << toJson(facts, array ? "  " : "")
                      << (array && i + 1 < options.files.size() ? ",\n" : "\n");
        } else if (facts.error.empty()) {
            if (i > 0) std::cout << '\n';
            printText(facts);
        }
    }
    if (array) std::cout << "]\n";
    return finishStandardOutput(status);
}

} // namespace tarnwick::cli
