// Texts the tests compare with what the program says: folders as it writes
// them, and the placeholders that let a table of cases spell out paths that
// exist only while a test runs.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace mabrel::testing {

// A folder as the program's text: its path, ending in a separator.
std::string folderText(const std::filesystem::path& folder);

// A character of a table's text and what it stands for in this test.
using Placeholder = std::pair<char, std::string>;

// `text` with every placeholder character replaced by its value, in one pass,
// so a value is never expanded again: expand("\"@out\"", {{'@', myPath}}).
std::string expand(std::string_view text, std::initializer_list<Placeholder> placeholders);

}  // namespace mabrel::testing
