// Module construction, reset, sample-memory pool, message block, title and subsong accessors.
#include "core/Module.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/LoaderToolkit.h"

namespace tarnwick {

// Size is rows × channels × cellSize, for example 64 × 4 × (2 + 2 × 1) = 1024 zeroed bytes; any
// zero factor leaves cells empty and returns false.
bool PatternRecord::allocateCells() {
    std::size_t n = static_cast<std::size_t>(rows) * channels * cellSize();
    cells.assign(n, 0);
    return n != 0;
}

std::uint8_t* PatternRecord::cellAt(int row, int channel) {
    // Reuses the const overload so both share one bounds check; the const_cast only removes the
    // const this call added.
    return const_cast<std::uint8_t*>(static_cast<const PatternRecord*>(this)->cellAt(row, channel));
}

const std::uint8_t* PatternRecord::cellAt(int row, int channel) const {
    // Geometry checks come first so that negative or oversized coordinates never reach the offset
    // arithmetic.
    if (row < 0 || channel < 0 || row >= rows || channel >= channels) return nullptr;
    // Cells are stored row by row: with 4 channels and one effect slot (4-byte cells), row 2,
    // channel 3 sits at (2 × 4 + 3) × 4 = 44.
    std::size_t offset =
        (static_cast<std::size_t>(row) * channels + static_cast<std::size_t>(channel)) * cellSize();
    // The block may hold fewer rows than `rows` says, so a cell inside the geometry can still lie
    // past the data.
    if (offset + cellSize() > cells.size()) return nullptr;
    return cells.data() + offset;
}

Module::Module()
    : instruments(std::make_unique<InstrumentRecord[]>(kTableSize)),
      samples(std::make_unique<SampleRecord[]>(kTableSize)),
      patterns(std::make_unique<PatternRecord[]>(kTableSize)) {}

Module::~Module() {
    reset();
}

bool Module::reset() {
    volumeEnvelopes = EnvelopeTable{};
    panningEnvelopes = EnvelopeTable{};
    pitchEnvelopes = EnvelopeTable{};
    vibratoEnvelopes = EnvelopeTable{};
    // Swapping with an empty vector releases the capacity too, which clear() would keep.
    std::vector<char>().swap(messageBlock_);
    messageCursor_ = -1;
    messageLength_ = 0;
    // Every record is cleared, whatever patternCount says, so nothing a failed load left behind survives.
    for (int i = 0; i < kTableSize; ++i) {
        if (patterns) patterns[i] = PatternRecord{};
        if (instruments) instruments[i] = InstrumentRecord{};
        if (samples) samples[i] = SampleRecord{};
        samplePool[i].reset();
        samplePoolSizes[i] = 0;
    }
    samplePoolCount = 0;
    // Assigning through the base class clears every header field in one step and leaves the tables
    // and pool members to the lines around it.
    static_cast<ModuleHeader&>(*this) = ModuleHeader{};
    subsongs = {};
    subsongCount = 0;
    sectionStarts.clear();
    loaded = false;
    fileBytes = 0;
    bytesNeeded = 0;
    return true;
}

std::uint8_t* Module::allocateSampleMemory(std::size_t size) {
    std::uint32_t slot = 0;
    while (slot < samplePoolCount && samplePool[slot]) ++slot;
    if (slot >= static_cast<std::uint32_t>(kTableSize)) return nullptr;
    // A zero-byte request still gets one byte, so the slot holds a non-null block and the next
    // search counts it as taken.
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
    if (!block) return nullptr;
    samplePool[slot] = std::move(block);
    samplePoolSizes[slot] = size;
    if (slot == samplePoolCount) ++samplePoolCount;
    return samplePool[slot].get();
}

void* Module::allocateSampleData(int index, std::size_t bytes) {
    // Zero bytes are refused, so a sample with data always has a non-empty block.
    if (index < 0 || index >= kTableSize || bytes == 0) return nullptr;
    std::uint8_t* block = allocateSampleMemory(bytes);
    if (!block) return nullptr;
    // allocateSampleMemory does not clear its block; zeroing here means frames a loader never
    // writes read as silence.
    std::memset(block, 0, bytes);
    // The pool keeps ownership; the sample only points into it, so the pointer lives until reset
    // frees the pool.
    samples[index].data = block;
    samples[index].dataBytes = bytes;
    return block;
}

void Module::allocateMessage(std::uint32_t size) {
    std::vector<char>().swap(messageBlock_);
    messageCursor_ = -1;
    messageLength_ = 0;
    if (size == 0) return;
    messageBlock_.assign(size, 0);
}

void Module::appendMessageLine(const char* text) {
    if (messageBlock_.empty()) {
        allocateMessage(512);
        if (messageBlock_.empty()) return;
    }
    // The length is kept, and the block grows geometrically, so appending many lines stays linear.
    const std::size_t current = messageLength_;
    const std::size_t add = std::strlen(text);
    // Room for the CR separator and the terminating zero, plus spare. After "Hi" the length is 2;
    // appending "Yo" writes CR at 2 and "Yo" with its zero from 3, giving length 5.
    const std::size_t required = current + add + 4;
    if (messageBlock_.size() < required) {
        std::ptrdiff_t cursor = messageCursor_;
        // Growth at least doubles, and only the `current` characters before the terminator are
        // copied, because the new tail is written right after.
        std::vector<char> grown(std::max(required, 2 * messageBlock_.size()), 0);
        std::memcpy(grown.data(), messageBlock_.data(), current);
        messageBlock_.swap(grown);
        messageCursor_ = cursor;
    }
    char* end = messageBlock_.data() + current;
    if (current != 0) *end++ = '\r';
    std::memcpy(end, text, add + 1);
    messageLength_ = current + (current != 0 ? 1 : 0) + add;
}

int Module::firstMessageLine() {
    // An empty first byte counts as no message, and the cursor stays untouched.
    if (messageBlock_.empty() || messageBlock_[0] == 0) return -1;
    messageCursor_ = 0;
    const char* start = messageBlock_.data();
    const char* end = start + messageBlock_.size();
    const char* p = start;
    while (p < end && *p != 0 && *p != '\r') ++p;
    return static_cast<int>(p - start);
}

// The cursor rests at the start of the current line. For "AB\rCDE": firstMessageLine returns 2
// with the cursor at 0, this call moves it to 3 and returns 3, and the next call parks it on the
// terminator and returns -1.
int Module::nextMessageLine() {
    if (messageBlock_.empty() || messageCursor_ < 0 ||
        static_cast<std::size_t>(messageCursor_) >= messageBlock_.size())
        return -1;
    const char* base = messageBlock_.data();
    const char* end = base + messageBlock_.size();
    const char* p = base + messageCursor_;
    while (p < end && *p != 0 && *p != '\r') ++p;
    if (p >= end || *p == 0) {
        messageCursor_ = p - base;
        return -1;
    }
    ++p;
    messageCursor_ = p - base;
    const char* q = p;
    while (q < end && *q != 0 && *q != '\r') ++q;
    return static_cast<int>(q - p);
}

// The copy runs from the cursor to the next CR or zero and is always terminated, so the buffer
// needs room for the reported line length plus one.
void Module::copyMessageLine(char* buffer) const {
    std::size_t n = 0;
    if (!messageBlock_.empty() && messageCursor_ >= 0) {
        const char* base = messageBlock_.data();
        const char* end = base + messageBlock_.size();
        const char* p = base + messageCursor_;
        while (p + n < end && p[n] != 0 && p[n] != '\r') {
            buffer[n] = p[n];
            ++n;
        }
    }
    buffer[n] = 0;
}

void Module::getTitle(char* buffer) const {
    if (!loaded) {
        // A song that is not loaded yields an all-zero buffer of the full 33 bytes.
        std::memset(buffer, 0, 33);
        return;
    }
    copyTrimmed(buffer, songTitle, 32, true);
}

int Module::subsongStartOrder(int index) const {
    // An index outside the recorded subsongs reads as order 0 instead of failing.
    return (index < 0 || index >= subsongCount || index >= kTableSize) ? 0 : subsongs[index].startOrder;
}

int Module::subsongEndOrder(int index) const {
    return (index < 0 || index >= subsongCount || index >= kTableSize) ? 0 : subsongs[index].endOrder;
}

// sectionStarts is ascending, so the last start not above `order` wins. With starts {10, 20},
// order 15 gives 10 and order 5 gives 0.
int Module::sectionStartOrder(int order) const {
    int start = 0;
    for (const std::uint16_t s : sectionStarts) {
        if (s > order) break;
        start = s;
    }
    return start;
}

int Module::sectionEndOrder(int order) const {
    // This is the first start above `order`, capped to the order list: with {10, 20}, order 15
    // gives 20, and order 25 falls through to safeOrderCount.
    for (const std::uint16_t s : sectionStarts)
        if (s > order) return std::min<int>(s, safeOrderCount());
    return safeOrderCount();
}

void Module::setDefaultPanning() {
    int n = channelCount < kTableSize ? channelCount : kTableSize;
    // Even channels get 64 and odd channels 192, for at most 256 channels.
    for (int i = 0; i < n; ++i) channelPanning[i] = (i % 2 == 0) ? 64 : 192;
}

} // namespace tarnwick
