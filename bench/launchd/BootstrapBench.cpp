// `launchctl bootstrap` of agents with many program arguments (binary property lists), small and
// large, beside an agent with none as the baseline, all measured alternately in the same run: the
// wall time each argument adds to the baseline, and the ratio of large to small. A reader that
// takes each argument in constant time gives a ratio near 1; one that walks the array from its
// start for every argument gives about the ratio of the sizes.
//   launchd_bootstrap_bench [runs]   (ASTRELO_BENCH_LAUNCHCTL overrides the launchctl measured)
#include "LaunchdBench.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <plist/plist.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace launchd_bench;

namespace {

std::string writeAgent(const std::string& folder, const std::string& label, int arguments) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Label", plist_new_string(label.c_str()));
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("/bin/true"));
    for (int i = 0; i < arguments; ++i)
        plist_array_append_item(array, plist_new_string("a"));
    plist_dict_set_item(dict, "ProgramArguments", array);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    std::string path = folder + "/" + label + ".plist";
    std::ofstream(path, std::ios::binary) << std::string(bytes, length);
    free(bytes);
    plist_free(dict);
    return path;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 7;
    const BenchHome home;
    const std::string& root = home.root;
    const std::string& launchctl = home.launchctl;
    const std::string& domain = home.domain;

    const int sizes[] = {0, 5000, 50000};
    std::vector<std::string> plists;
    for (int size : sizes)
        plists.push_back(writeAgent(root, "com.astrelo.bench.args" + std::to_string(size), size));
    std::vector<double> wall[3];
    bool failed = false;
    for (int i = 0; i < runs && !failed; ++i) {
        for (int s = 0; s < 3 && !failed; ++s) {
            const std::string label = "com.astrelo.bench.args" + std::to_string(sizes[s]);
            const Run bootstrap = run({launchctl, "bootstrap", domain, plists[s]});
            if (bootstrap.status != 0) {
                std::fprintf(stderr, "bootstrap of %d arguments answered %d\n", sizes[s], bootstrap.status);
                failed = true;
                break;
            }
            wall[s].push_back(bootstrap.wallUs);
            run({launchctl, "bootout", domain + "/" + label});
            for (int tries = 0; tries < 1000 && run({launchctl, "list", label}).status == 0; ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!failed) {
        std::printf("launchctl bootstrap, binary property list, %d runs each (median wall time)\n", runs);
        const double baseline = median(wall[0]);
        std::printf("  %6d arguments: %10.0f us (baseline)\n", sizes[0], baseline);
        double perArgument[3] = {};
        for (int s = 1; s < 3; ++s) {
            perArgument[s] = (median(wall[s]) - baseline) / sizes[s];
            std::printf("  %6d arguments: %10.0f us, %6.2f us per argument beyond the baseline\n", sizes[s],
                        median(wall[s]), perArgument[s]);
        }
        std::printf("  ratio per argument, %d to %d: %.2fx (1 when linear, %d when quadratic)\n", sizes[2],
                    sizes[1], perArgument[2] / perArgument[1], sizes[2] / sizes[1]);
    }
    return failed ? 1 : 0;
}
