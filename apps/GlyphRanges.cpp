#include "apps/GlyphRanges.h"

#include <algorithm>
#include <cstring>

namespace tessun::apps {

namespace {

std::uint32_t readBigEndian32(const unsigned char* bytes) {
    return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
}

std::uint16_t readBigEndian16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// The offset table of a face: version (4 bytes), table count (2), and three
// search fields (6); then 16 bytes per table.
constexpr std::size_t kOffsetTableSize = 12;
constexpr std::size_t kTableRecordSize = 16;
// The collection header: "ttcf", version (4), face count (4), then one 4-byte
// offset per face.
constexpr std::size_t kCollectionHeaderSize = 12;

} // namespace

CodepointSet normalized(std::vector<CodepointRange> ranges) {
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                                [](const CodepointRange& range) { return range.last < range.first; }),
                 ranges.end());
    std::sort(ranges.begin(), ranges.end(),
              [](const CodepointRange& a, const CodepointRange& b) { return a.first < b.first; });
    CodepointSet set;
    for (const CodepointRange& range : ranges) {
        if (!set.empty() && (set.back().last == UINT32_MAX || range.first <= set.back().last + 1)) {
            set.back().last = std::max(set.back().last, range.last);
        } else {
            set.push_back(range);
        }
    }
    return set;
}

CodepointSet intersect(const CodepointSet& a, const CodepointSet& b) {
    CodepointSet result;
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        const std::uint32_t first = std::max(i->first, j->first);
        const std::uint32_t last = std::min(i->last, j->last);
        if (first <= last) {
            result.push_back({first, last});
        }
        if (i->last < j->last) {
            ++i;
        } else {
            ++j;
        }
    }
    return result;
}

CodepointSet subtract(const CodepointSet& from, const CodepointSet& remove) {
    CodepointSet result;
    auto j = remove.begin();
    for (const CodepointRange& range : from) {
        std::uint32_t first = range.first;
        bool left = true; // part of the range is still to be placed
        while (j != remove.end() && j->last < first) {
            ++j;
        }
        for (auto k = j; k != remove.end() && k->first <= range.last; ++k) {
            if (k->first > first) {
                result.push_back({first, k->first - 1});
            }
            if (k->last >= range.last) {
                left = false;
                break;
            }
            first = k->last + 1;
        }
        if (left) {
            result.push_back({first, range.last});
        }
    }
    return result;
}

std::size_t countCodepoints(const CodepointSet& set) {
    std::size_t count = 0;
    for (const CodepointRange& range : set) {
        count += static_cast<std::size_t>(range.last - range.first) + 1;
    }
    return count;
}

std::size_t tableDirectorySize(const unsigned char* offsetTable, std::size_t available) {
    if (available < kOffsetTableSize) {
        return 0;
    }
    return kOffsetTableSize + kTableRecordSize * readBigEndian16(offsetTable + 4);
}

std::optional<int> faceIndexInCollection(const std::vector<unsigned char>& collection,
                                         const std::vector<unsigned char>& faceDirectory) {
    if (collection.size() < kCollectionHeaderSize || std::memcmp(collection.data(), "ttcf", 4) != 0 ||
        faceDirectory.empty()) {
        return std::nullopt;
    }
    const std::uint32_t faces = readBigEndian32(collection.data() + 8);
    for (std::uint32_t face = 0; face < faces; ++face) {
        const std::size_t entry = kCollectionHeaderSize + 4 * static_cast<std::size_t>(face);
        if (entry + 4 > collection.size()) {
            break;
        }
        const std::size_t offset = readBigEndian32(collection.data() + entry);
        if (offset <= collection.size() && collection.size() - offset >= faceDirectory.size() &&
            std::equal(faceDirectory.begin(), faceDirectory.end(), collection.begin() + offset)) {
            return static_cast<int>(face);
        }
    }
    return std::nullopt;
}

} // namespace tessun::apps
