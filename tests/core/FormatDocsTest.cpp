// The format table against what the README and the desktop packaging tell users about the formats.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/FormatRegistry.h"

using namespace tarnwick;

namespace {

// Reads a whole file from the source tree into a string; a file that cannot be opened yields an
// empty string rather than an error, which is why the packaging check asserts that its text is not
// empty.
std::string sourceFile(const std::string& name) {
    std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text between `open` and `close` after `from`, and where it ends; npos when there is none.
std::size_t between(const std::string& text, std::size_t from, const std::string& open,
                    const std::string& close, std::string& out) {
    // Looks for `open` at or after `from`, then for `close` only after the end of `open`, so the
    // two cannot overlap; returning the position just past `close` lets a caller loop over every
    // element in turn. Example: in "a<x>b</x>c" with open "<x>" and close "</x>", start is 1, end
    // is 5, out is "b" and the result is 9.
    const std::size_t start = text.find(open, from);
    if (start == std::string::npos) return std::string::npos;
    const std::size_t end = text.find(close, start + open.size());
    if (end == std::string::npos) return std::string::npos;
    out = text.substr(start + open.size(), end - start - open.size());
    return end + close.size();
}

// Strips spaces only, not tabs; a cell of nothing but spaces becomes empty, so the caller can skip
// it. Example: " mod " gives "mod".
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// std::getline drops a trailing empty part, so "a;b;" gives {"a", "b"} and an empty string gives
// no parts; the MIME and extension lists rely on this to avoid an empty entry.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

} // namespace

// Every format of the table is a row of the README's format table, in the same order, with its extensions.
TEST(FormatDocs, ReadmeTableListsEveryFormatWithItsExtensions) {
    const std::string readme = sourceFile("README.md");
    // section + 1 skips the newline before the heading, so the first getline below consumes
    // exactly the heading line.
    const std::size_t section = readme.find("\n## Formats\n");
    ASSERT_NE(section, std::string::npos);
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream lines(readme.substr(section + 1));
    std::string line;
    std::getline(lines, line); // the heading
    // Blank lines and prose are skipped until the first row is found; after that, the first line
    // that is neither blank nor a table line ends the table.
    while (std::getline(lines, line) && (line.empty() || line[0] == '|' || rows.empty())) {
        const std::vector<std::string> cells = split(line, '|');
        // A table line such as "| MOD | `.mod` |" splits into "", " MOD ", " `.mod` ", so a
        // non-empty first cell marks a line that is not a row.
        if (cells.size() < 3 || !cells[0].empty()) continue;
        const std::string format = trimmed(cells[1]);
        // Drops the header row and the "---" separator row.
        if (format.empty() || format == "format" || format.starts_with("---")) continue;
        rows.emplace_back(format, trimmed(cells[2]));
    }
    ASSERT_EQ(rows.size(), formatTable().size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const FormatInfo& format = formatTable()[i];
        // The README may say more ("Protracker and relatives").
        EXPECT_TRUE(rows[i].first.starts_with(format.description)) << rows[i].first;
        std::string extensions;
        for (const std::string& extension : split(format.extensions, ';'))
            extensions += (extensions.empty() ? "`." : ", `.") + extension + "`";
        EXPECT_EQ(rows[i].second, extensions) << format.description;
    }
}

// The MIME types the package defines carry exactly the extensions of their formats; the other formats use
// types the shared MIME database has already; the desktop file claims every format's type.
TEST(FormatDocs, MimeTypesMatchTheFormats) {
    // Formats that share a MIME type pool their extensions under it.
    std::map<std::string, std::set<std::string>> fromTable;
    for (const FormatInfo& format : formatTable())
        for (const std::string& extension : split(format.extensions, ';'))
            fromTable[format.mimeType].insert(extension);

    const std::string xml = sourceFile("packaging/tarnwick.xml");
    ASSERT_FALSE(xml.empty());
    std::map<std::string, std::set<std::string>> defined;
    std::string entry;
    for (std::size_t at = 0;
         (at = between(xml, at, "<mime-type type=\"", "</mime-type>", entry)) != std::string::npos;) {
        // The entry text begins with the type name up to its closing quote, and the glob search
        // starts from that quote.
        const std::size_t nameEnd = entry.find('"');
        std::set<std::string>& globs = defined[entry.substr(0, nameEnd)];
        std::string glob;
        for (std::size_t g = nameEnd;
             (g = between(entry, g, "<glob pattern=\"*.", "\"/>", glob)) != std::string::npos;)
            globs.insert(glob);
    }
    // These types come from the shared MIME database, so the package must not define them again.
    const std::set<std::string> shared = {"audio/x-mod", "audio/x-xm", "audio/x-s3m", "audio/x-stm"};
    for (const auto& [mime, extensions] : fromTable) {
        if (shared.contains(mime)) {
            EXPECT_FALSE(defined.contains(mime)) << mime;
            continue;
        }
        ASSERT_TRUE(defined.contains(mime)) << mime;
        EXPECT_EQ(defined[mime], extensions) << mime;
    }
    // Checks the other direction: the package defines no type that no format uses.
    for (const auto& [mime, globs] : defined) EXPECT_TRUE(fromTable.contains(mime)) << mime;

    const std::string desktop = sourceFile("packaging/tarnwick.desktop");
    std::string claimed;
    ASSERT_NE(between(desktop, 0, "MimeType=", "\n", claimed), std::string::npos);
    // The desktop list usually ends in ';', and split leaves no empty type for that.
    const std::vector<std::string> listed = split(claimed, ';');
    const std::set<std::string> desktopTypes(listed.begin(), listed.end());
    for (const auto& [mime, extensions] : fromTable) EXPECT_TRUE(desktopTypes.contains(mime)) << mime;
}

TEST(FormatDocs, EveryModuleTypeHasOneRowAndOnlyComposerSongsNeedTheComposerPlayer) {
    // Every type from Type669 to TypeXM must have a row whose type matches; only Type669 and
    // TypeFAR use the composer player, and types outside that range, including 0, have no row.
    ASSERT_EQ(formatTable().size(), 21u);
    for (int type = Type669; type <= TypeXM; ++type) {
        const FormatInfo* format = formatInfo(type);
        ASSERT_NE(format, nullptr) << type;
        EXPECT_EQ(format->type, type);
        EXPECT_EQ(format->playerKind, type == Type669 || type == TypeFAR ? PlayerComposer : PlayerTracker)
            << type;
    }
    EXPECT_EQ(formatInfo(TypeNone), nullptr);
    EXPECT_EQ(formatInfo(0), nullptr);
    EXPECT_EQ(formatInfo(TypeXM + 1), nullptr);
}
