// Sets of Unicode code points as sorted ranges, and the one look into a font
// file that choosing a face needs. Free of the interface library and of
// <windows.h>, so that they can be checked alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessun::apps {

// The code points first to last, both included.
struct CodepointRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool operator==(const CodepointRange& other) const { return first == other.first && last == other.last; }
};

// Sorted, with no two ranges overlapping or touching.
using CodepointSet = std::vector<CodepointRange>;

// The ranges in any order, overlapping or not, as a set; a range whose last
// comes before its first is left out.
CodepointSet normalized(std::vector<CodepointRange> ranges);
CodepointSet intersect(const CodepointSet& a, const CodepointSet& b);
// The code points of `from` that are not in `remove`.
CodepointSet subtract(const CodepointSet& from, const CodepointSet& remove);
std::size_t countCodepoints(const CodepointSet& set);

// Which face of a TrueType collection (the whole file, which begins with
// "ttcf") is the one whose table directory begins with `faceDirectory` (the
// face's own data from its first byte: the offset table and table records,
// whose offsets count from the start of the collection). Empty when
// `collection` is no collection or no face matches.
std::optional<int> faceIndexInCollection(const std::vector<unsigned char>& collection,
                                         const std::vector<unsigned char>& faceDirectory);

// The size in bytes of a face's table directory, read from its first 12
// bytes (the offset table); 0 when fewer are given.
std::size_t tableDirectorySize(const unsigned char* offsetTable, std::size_t available);

} // namespace tessun::apps
