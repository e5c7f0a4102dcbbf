// Property lists made to hurt the reader: references that multiply, nesting deeper than its
// stack, a value that contains itself, and one with 100,000 arguments. bootstrap refuses the
// harmful ones with launchd's answer and loads the large one; at login each costs only itself.
#include "Bystander.h"
#include "Sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

using namespace launchd::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Binary property lists written by hand, in shapes no ordinary writer makes.
class BinaryPlist {
public:
    // Marker type 0x5 is the binary property list's ASCII string; its length goes in the marker as
    // the byte count of data, and the new object's index is returned as its reference.
    size_t text(const std::string& ascii) { return add({0x5, ascii, {}}); }
    // Marker type 0xA is an array; its length is the number of references, each written later at
    // the list-wide reference size.
    size_t array(std::vector<size_t> items) { return add({0xA, {}, std::move(items)}); }
    // Keys first, then values, as the format lays a dictionary out.
    size_t dict(const std::vector<std::pair<std::string, size_t>>& entries) {
        std::vector<size_t> refs;
        for (const auto& entry : entries)
            refs.push_back(text(entry.first));
        for (const auto& entry : entries)
            refs.push_back(entry.second);
        // Marker type 0xD is a dictionary: refs holds n key references and then n value
        // references, so bytes() writes n, half the vector's size, as the count.
        return add({0xD, {}, std::move(refs)});
    }
    // For references to objects made later (or to themselves).
    void setItems(size_t array, std::vector<size_t> items) { objects_[array].refs = std::move(items); }

    // Lays out the whole file in order: the "bplist00" header, each object at the offset recorded
    // for it, then the offset table, then the 32-byte trailer that names the root. Object indices
    // are positions in objects_, so references written before an object's items are set stay
    // valid.
    std::string bytes(size_t root) const {
        // One reference width serves every object, sized by how many objects exist. selfContaining
        // makes under 256 objects and gets 1 byte; deepBinary makes over 100,000 (past 0x10000)
        // and gets 4.
        const int refSize = objects_.size() < 0x100 ? 1 : objects_.size() < 0x10000 ? 2 : 4;
        std::string out = "bplist00";
        std::vector<uint64_t> offsets;
        for (const auto& object : objects_) {
            offsets.push_back(out.size());
            size_t count = object.type == 0xD ? object.refs.size() / 2
                           : object.type == 0xA ? object.refs.size()
                                                : object.data.size();
            // A count below 15 fits in the marker's low nibble. A larger one sets the nibble to
            // 0xF and follows it with an integer object; for 150 references that is 0xAF, 0x12,
            // then 00 00 00 96.
            if (count < 15) {
                out += static_cast<char>(object.type << 4 | count);
            } else {
                out += static_cast<char>(object.type << 4 | 0xF);
                out += static_cast<char>(0x12); // a 4-byte integer follows
                appendNumber(out, count, 4);
            }
            out += object.data;
            for (size_t ref : object.refs)
                appendNumber(out, ref, refSize);
        }
        // The offset table starts right after the last object. Every object offset is smaller than
        // this, so a width chosen from it holds them all.
        const uint64_t tableOffset = out.size();
        const int offsetSize = tableOffset < 0x100 ? 1 : tableOffset < 0x10000 ? 2 : 4;
        for (uint64_t offset : offsets)
            appendNumber(out, offset, offsetSize);
        // Trailer: six unused bytes, the two widths, then the object count, the root's index and
        // the table's offset as 8-byte numbers, 32 bytes in all.
        out += std::string(6, '\0');
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(refSize);
        appendNumber(out, objects_.size(), 8);
        appendNumber(out, root, 8);
        appendNumber(out, tableOffset, 8);
        return out;
    }

private:
    struct Object {
        int type;
        std::string data;
        std::vector<size_t> refs;
    };
    // An object's reference is its index, so objects must never be removed or reordered once
    // added.
    size_t add(Object object) {
        objects_.push_back(std::move(object));
        return objects_.size() - 1;
    }
    // Writes big-endian, most significant byte first: value 0x0102 with size 2 gives bytes 01 02.
    static void appendNumber(std::string& out, uint64_t value, int size) {
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
            out += static_cast<char>(value >> shift & 0xFF);
    }
    std::vector<Object> objects_;
};

// An agent whose list is well formed but for its "Payload" key.
std::string binaryAgent(const std::string& label, BinaryPlist& plist, size_t payload) {
    // The program, label and keys are added after the payload objects, so the payload keeps the
    // low indices the callers gave it.
    size_t arguments = plist.array({plist.text("/bin/sleep"), plist.text("600")});
    size_t root = plist.dict({{"Label", plist.text(label)}, {"ProgramArguments", arguments}, {"Payload", payload}});
    return plist.bytes(root);
}

std::string multiplyingReferences(const std::string& label) {
    // 20 arrays, each naming the next 150 times: 150^19 values once expanded, in about 3 KB.
    BinaryPlist plist;
    std::vector<size_t> arrays;
    // All 20 arrays are created empty first, so each one's index exists before the one before it
    // is pointed at it; the last stays empty.
    for (int i = 0; i < 20; ++i)
        arrays.push_back(plist.array({}));
    for (int i = 0; i + 1 < 20; ++i)
        plist.setItems(arrays[i], std::vector<size_t>(150, arrays[i + 1]));
    return binaryAgent(label, plist, arrays[0]);
}

// A chain of 100,000 arrays, each holding only the next, far deeper than the 64 levels the refusal
// names.
std::string deepBinary(const std::string& label) {
    BinaryPlist plist;
    std::vector<size_t> arrays;
    for (int i = 0; i < 100000; ++i)
        arrays.push_back(plist.array({}));
    for (int i = 0; i + 1 < 100000; ++i)
        plist.setItems(arrays[i], {arrays[i + 1]});
    return binaryAgent(label, plist, arrays[0]);
}

std::string selfContaining(const std::string& label) {
    BinaryPlist plist;
    size_t array = plist.array({});
    // The array's only item is its own index, which only setItems can write, since the index is
    // known only after add.
    plist.setItems(array, {array});
    return binaryAgent(label, plist, array);
}

// Each level adds "<dict><key>a</key>" (18 bytes) and "</dict>" (7 bytes): 25 × 36,000 = 900,000
// bytes, under the 1 MiB the test allows.
std::string deepXml(const std::string& label) {
    // 36,000 dictionaries in one another, about 900 KB.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>Label</key><string>" +
                       label +
                       "</string><key>ProgramArguments</key><array><string>/bin/sleep</string></array>"
                       "<key>Payload</key>";
    for (int i = 0; i < 36000; ++i)
        text += "<dict><key>a</key>";
    text += "<true/>";
    for (int i = 0; i < 36000; ++i)
        text += "</dict>";
    return text + "</dict></plist>";
}

constexpr int kManyArguments = 100000;

std::string manyArguments(const std::string& label) {
    BinaryPlist plist;
    std::vector<size_t> arguments{plist.text("/bin/sh"), plist.text("-c"), plist.text("while :; do sleep 0.1; done")};
    // Every added argument is the same single "a" object, so 100,003 references cost one byte each
    // while the program still gets 100,003 separate arguments.
    arguments.resize(3 + kManyArguments, plist.text("a"));
    size_t root = plist.dict({{"Label", plist.text(label)}, {"ProgramArguments", plist.array(arguments)}});
    return plist.bytes(root);
}

struct HostileCase {
    std::string label;
    std::string (*make)(const std::string& label);
    // Otherwise, a phrase that must appear in launchctl's stderr when bootstrap refuses the list.
    std::string refusal; // empty: the list loads
};

const HostileCase kHostile[] = {
    {"hostile.multiplying", multiplyingReferences, "more than 262144 values"},
    {"hostile.deep.binary", deepBinary, "nested deeper than 64 levels"},
    {"hostile.self", selfContaining, "a value that contains itself"},
    {"hostile.deep.xml", deepXml, "nested deeper than 64 levels"},
    {"hostile.arguments", manyArguments, ""},
};

// Bounded memory, so that a reader without a limit fails rather than taking the machine's.
// AddressSanitizer reserves far more address space than any such limit, and has a bound of its
// own.
#ifdef __SANITIZE_ADDRESS__
const char* kMemoryBound = "export ASAN_OPTIONS=\"$ASAN_OPTIONS:hard_rss_limit_mb=2000\";";
#else
// ulimit -v counts kilobytes, so this caps the shell and what it runs at about 2 GB of address
// space.
const char* kMemoryBound = "ulimit -v 2000000;";
#endif

} // namespace

TEST(HostilePlist, RefusedWithinBoundsOrLoadedWhole) {
    Sandbox sandbox;
    Bystander bystander(sandbox.root());
    for (const auto& hostile : kHostile) {
        SCOPED_TRACE(hostile.label);
        std::string plist = sandbox.root() + "/" + hostile.label + ".plist";
        // Each case is written under its label, and the size check keeps the harm in the structure
        // rather than in the bytes.
        writeText(plist, hostile.make(hostile.label));
        ASSERT_LE(fs::file_size(plist), 1u << 20);
        // kMemoryBound is passed as shell text that runs before launchctl, so the bound covers
        // launchctl and what it starts.
        Call boot = sandbox.launchctl({"bootstrap", sandbox.domain(), plist}, kMemoryBound);
        if (!hostile.refusal.empty()) {
            EXPECT_EQ(boot.status, 5) << boot.err;
            // rfind with position 0 only matches at the start, so this checks the message is
            // launchctl's first line.
            EXPECT_EQ(boot.err.rfind("Bootstrap failed: 5: Input/output error\n", 0), 0u) << boot.err;
            EXPECT_TRUE(contains(boot.err, hostile.refusal)) << boot.err;
            // 113 is the status list gives for a label that is not loaded, so a refused list
            // leaves nothing behind.
            EXPECT_EQ(sandbox.launchctl({"list", hostile.label}).status, 113);
            continue;
        }
        ASSERT_EQ(boot.status, 0) << boot.err;
        Call list = sandbox.launchctl({"list", hostile.label});
        ASSERT_EQ(list.status, 0) << list.err;
        // The count runs to the end of the output, which relies on ProgramArguments being printed
        // last: 1 opening line, 100,003 arguments, then the ");" and "};" lines, 100,006 in all.
        auto arguments = list.out.substr(list.out.find("\"ProgramArguments\" = ("));
        EXPECT_EQ(std::count(arguments.begin(), arguments.end(), '\n'), 1 + (3 + kManyArguments) + 2)
            << "one line a argument, between the opening and closing lines";
        ASSERT_EQ(sandbox.launchctl({"kickstart", sandbox.service(hostile.label)}).status, 0);
        auto pid = sandbox.pidOf(hostile.label);
        ASSERT_TRUE(pid);
        // commandLine reads the running process's arguments, so this checks that the load did not
        // cut any.
        EXPECT_EQ(commandLine(*pid).size(), 3u + kManyArguments) << "the program gets every argument";
        EXPECT_TRUE(sandbox.bootoutAndWait(hostile.label));
    }
    // After every case is refused or booted out, the state folder holds only its lock file.
    for (const auto& entry : fs::directory_iterator(sandbox.stateDir()))
        EXPECT_EQ(entry.path().filename(), "lock") << "left behind: " << entry.path();
    EXPECT_TRUE(bystander.untouched()) << bystander.signalsSeen();
}

// Each hostile list in ~/Library/LaunchAgents costs only itself: the healthy agent sorted
// after them is loaded and runs.
TEST(HostilePlist, LoginLoadsEveryHealthyAgent) {
    Sandbox sandbox;
    std::string agents = sandbox.home() + "/Library/LaunchAgents/";
    // Only the lists bootstrap refuses go in the agents folder; the large one is left out because
    // it loads.
    for (const auto& hostile : kHostile)
        if (!hostile.refusal.empty())
            writeText(agents + hostile.label + ".plist", hostile.make(hostile.label));
    // "z.healthy" sorts after every "hostile." label, so it is loaded only after the loader has
    // met every hostile list.
    sandbox.writeAgent(Agent{.label = "z.healthy", .arguments = {"/bin/sleep", "600"}});

    // sh runs the bound first and then execs launchd with "login"; "$0" is the launchd path given
    // as the first argument after the script.
    Call login = sandbox.runProgram("/bin/sh", {"-c", std::string(kMemoryBound) + " exec \"$0\" login", launchdProgram()});
    EXPECT_EQ(login.status, 0) << login.err;
    for (const auto& hostile : kHostile)
        if (!hostile.refusal.empty()) {
            EXPECT_TRUE(contains(login.err, agents + hostile.label + ".plist: Bootstrap failed: 5"))
                << hostile.label << ":\n" << login.err;
            // The failure is reported in login's stderr, and the hostile label must not be loaded.
            EXPECT_FALSE(sandbox.isListed(hostile.label)) << hostile.label;
        }
    auto healthy = sandbox.pidOf("z.healthy");
    ASSERT_TRUE(healthy) << login.err;
    EXPECT_TRUE(processAlive(*healthy));
}
