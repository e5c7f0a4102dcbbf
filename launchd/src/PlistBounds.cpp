#include "PlistBounds.h"

#include <cstdint>
#include <vector>

namespace launchd {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

std::string tooDeep(size_t depth) {
    return "nested deeper than " + std::to_string(depth) + " levels";
}
std::string tooMany(size_t values) {
    return "more than " + std::to_string(values) + " values";
}
std::string tooLarge(size_t bytes) {
    return "more than " + std::to_string(bytes) + " bytes of text and data";
}

// XML as libplist's reader walks it: every element opened (not "<x/>") nests one level deeper
// and is one value, every closing tag goes up one. Comments, CDATA sections, processing
// instructions and the DOCTYPE are skipped the way the reader skips them, so it never nests
// deeper than counted here; anything it would refuse anyway may be counted either way.
std::optional<std::string> checkXml(std::string_view text, const PlistLimits& limits) {
    size_t depth = 0, values = 0;
    size_t at = 0;
    auto skipPast = [&](std::string_view end) {
        size_t found = text.find(end, at);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        std::string_view rest = text.substr(at);
        if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!--")) {
            at += 4;
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<!")) {
            size_t end = text.find_first_of("[>", at);
            if (end != std::string_view::npos && text[end] == '[') {
                at = end;
                skipPast("]>");
            } else {
                at = end == std::string_view::npos ? text.size() : end + 1;
            }
        } else if (rest.starts_with("</")) {
            if (depth == 0)
                return "not a property list";
            --depth;
            skipPast(">");
        } else {
            size_t end = text.find('>', at);
            if (end == std::string_view::npos)
                return "not a property list";
            if (text[end - 1] != '/' && ++depth > limits.depth)
                return tooDeep(limits.depth);
            if (++values > limits.values)
                return tooMany(limits.values);
            at = end + 1;
        }
    }
    if (text.size() > limits.payloadBytes)
        return tooLarge(limits.payloadBytes);
    return std::nullopt;
}

// The binary format: objects, an offset table and a 32-byte trailer. Each object is read once;
// what it grows to (values, depth, bytes) is summed over its references, so that a reference
// used many times counts every time, as libplist copies it every time.
class BinaryScan {
public:
    BinaryScan(std::string_view bytes, const PlistLimits& limits) : bytes_(bytes), limits_(limits) {}

    std::optional<std::string> run() {
        if (bytes_.size() < kBinaryMagic.size() + 32)
            return "not a property list";
        std::string_view trailer = bytes_.substr(bytes_.size() - 32);
        offsetSize_ = static_cast<uint8_t>(trailer[6]);
        refSize_ = static_cast<uint8_t>(trailer[7]);
        uint64_t count = be(trailer.substr(8, 8)), root = be(trailer.substr(16, 8));
        tableOffset_ = be(trailer.substr(24, 8));
        uint64_t end = bytes_.size() - 32;
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 ||
            root >= count || tableOffset_ < kBinaryMagic.size() || tableOffset_ > end ||
            count > (end - tableOffset_) / offsetSize_)
            return "not a property list";
        // Every object a writer puts in is a value of the list at least once.
        if (count > limits_.values)
            return tooMany(limits_.values);
        count_ = count;
        sums_.assign(count, Sum{});
        state_.assign(count, State::unseen);
        return walk(root);
    }

private:
    enum class State : uint8_t { unseen, open, done };
    struct Sum {
        uint64_t values = 0, depth = 0, payload = 0;
    };
    struct Frame {
        uint64_t object;
        uint64_t refsAt = 0, refCount = 0, next = 0;
        Sum sum;
    };

    static uint64_t be(std::string_view field) {
        uint64_t value = 0;
        for (char c : field)
            value = value << 8 | static_cast<uint8_t>(c);
        return value;
    }

    static uint64_t saturated(uint64_t a, uint64_t b) {
        return a > UINT64_MAX - b ? UINT64_MAX : a + b;
    }

    bool readAt(uint64_t offset, uint64_t size, uint64_t& value) const {
        if (offset > tableOffset_ || size > tableOffset_ - offset)
            return false;
        value = be(bytes_.substr(offset, size));
        return true;
    }

    // An object's own weight, and where its references are (for arrays, sets and dictionaries).
    bool describe(uint64_t object, Frame& frame) const {
        // run() checked that the whole offset table lies inside the file.
        uint64_t offset = be(bytes_.substr(tableOffset_ + object * offsetSize_, offsetSize_));
        if (offset < kBinaryMagic.size() || offset >= tableOffset_)
            return false;
        uint8_t marker = static_cast<uint8_t>(bytes_[offset]);
        uint8_t type = marker >> 4;
        uint64_t length = marker & 0x0F;
        uint64_t at = offset + 1;
        if (length == 0x0F && (type == 0x4 || type == 0x5 || type == 0x6 || type == 0x7 || type == 0xA ||
                               type == 0xB || type == 0xC || type == 0xD)) {
            uint64_t sizeMarker = 0;
            if (!readAt(at, 1, sizeMarker) || (sizeMarker >> 4) != 0x1 || (sizeMarker & 0x0F) > 3)
                return false;
            uint64_t width = uint64_t{1} << (sizeMarker & 0x0F);
            if (!readAt(at + 1, width, length))
                return false;
            at += 1 + width;
        }
        frame.sum.values = 1;
        switch (type) {
        case 0x4: // data
        case 0x5: // ASCII text
        case 0x7: // UTF-8 text
            frame.sum.payload = length;
            break;
        case 0x6: // UTF-16 text, up to three bytes a unit once converted
            frame.sum.payload = saturated(length, saturated(length, length));
            break;
        case 0xA: // array
        case 0xB: // ordered set
        case 0xC: // set
        case 0xD: // dictionary: keys, then values
            frame.refCount = type == 0xD ? saturated(length, length) : length;
            if (frame.refCount > (tableOffset_ - at) / refSize_)
                return false;
            frame.refsAt = at;
            break;
        default:
            break;
        }
        return true;
    }

    std::optional<std::string> walk(uint64_t root) {
        std::vector<Frame> stack;
        auto open = [&](uint64_t object) -> std::optional<std::string> {
            if (stack.size() >= limits_.depth)
                return tooDeep(limits_.depth);
            Frame frame{object, 0, 0, 0, Sum{}};
            if (!describe(object, frame))
                return "not a property list";
            state_[object] = State::open;
            stack.push_back(frame);
            return std::nullopt;
        };
        if (auto error = open(root))
            return error;
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next < top.refCount) {
                uint64_t child = be(bytes_.substr(top.refsAt + top.next * refSize_, refSize_));
                ++top.next;
                if (child >= count_)
                    return "not a property list";
                if (state_[child] == State::open)
                    return "a value that contains itself";
                if (state_[child] == State::unseen) {
                    if (auto error = open(child))
                        return error;
                    continue;
                }
                add(top.sum, sums_[child]);
                if (auto error = check(top.sum))
                    return error;
                continue;
            }
            Frame done = top;
            stack.pop_back();
            done.sum.depth += 1;
            sums_[done.object] = done.sum;
            state_[done.object] = State::done;
            if (auto error = check(done.sum))
                return error;
            if (!stack.empty())
                add(stack.back().sum, done.sum);
        }
        return std::nullopt;
    }

    static void add(Sum& into, const Sum& child) {
        into.values = saturated(into.values, child.values);
        into.payload = saturated(into.payload, child.payload);
        into.depth = std::max(into.depth, child.depth);
    }

    std::optional<std::string> check(const Sum& sum) const {
        if (sum.values > limits_.values)
            return tooMany(limits_.values);
        if (sum.payload > limits_.payloadBytes)
            return tooLarge(limits_.payloadBytes);
        if (sum.depth > limits_.depth)
            return tooDeep(limits_.depth);
        return std::nullopt;
    }

    std::string_view bytes_;
    const PlistLimits& limits_;
    uint8_t offsetSize_ = 0, refSize_ = 0;
    uint64_t tableOffset_ = 0, count_ = 0;
    std::vector<Sum> sums_;
    std::vector<State> state_;
};

} // namespace

std::optional<std::string> exceedsPlistLimits(std::string_view bytes, const PlistLimits& limits) {
    if (bytes.starts_with(kBinaryMagic))
        return BinaryScan(bytes, limits).run();
    return checkXml(bytes, limits);
}

} // namespace launchd
