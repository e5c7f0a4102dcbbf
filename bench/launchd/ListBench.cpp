// `launchctl list <label>`, which the companion runs every 3 s, beside /bin/true measured in the
// same run: the median wall time, and the CPU time (user + system, from wait4) per run, with 1,
// 10 and 100 loaded jobs. Runs in a temporary HOME and state folder and boots its jobs out.
//   launchd_list_bench [runs per job count]   (ASTRELO_BENCH_LAUNCHCTL overrides the launchctl measured)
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

std::string writeAgent(const std::string& folder, const std::string& label) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Label", plist_new_string(label.c_str()));
    plist_t arguments = plist_new_array();
    plist_array_append_item(arguments, plist_new_string("/bin/sleep"));
    plist_array_append_item(arguments, plist_new_string("600"));
    plist_dict_set_item(dict, "ProgramArguments", arguments);
    plist_dict_set_item(dict, "RunAtLoad", plist_new_bool(1));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    std::string path = folder + "/" + label + ".plist";
    std::ofstream(path) << std::string(xml, length);
    free(xml);
    plist_free(dict);
    return path;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(11, std::atoi(argv[1])) : 301;
    const BenchHome home;
    const std::string& root = home.root;
    const std::string& launchctl = home.launchctl;
    const std::string& domain = home.domain;

    const std::string label = "com.astrelo.bench.0"; // the job listed; the others only load
    std::printf("launchctl list <label> (loaded, running) beside /bin/true, %d runs each\n", runs);
    std::printf("  %5s  %22s  %22s  %14s\n", "jobs", "list wall / CPU (us)", "true wall / CPU (us)",
                "CPU ratio");
    int loaded = 0;
    bool failed = false;
    for (int jobs : {1, 10, 100}) {
        for (; loaded < jobs; ++loaded) {
            std::string plist = writeAgent(root, "com.astrelo.bench." + std::to_string(loaded));
            if (run({launchctl, "bootstrap", domain, plist}).status != 0) {
                std::fprintf(stderr, "bootstrap of job %d failed\n", loaded);
                failed = true;
                break;
            }
        }
        if (failed)
            break;
        std::vector<double> listWall, listCpu, trueWall, trueCpu;
        for (int i = 0; i < runs; ++i) {
            // Interleaved, so that a busy moment of the machine weighs on both alike.
            Run list = run({launchctl, "list", label});
            Run baseline = run({"/bin/true"});
            if (list.status != 0) {
                std::fprintf(stderr, "list answered %d\n", list.status);
                failed = true;
                break;
            }
            listWall.push_back(list.wallUs);
            listCpu.push_back(list.cpuUs);
            trueWall.push_back(baseline.wallUs);
            trueCpu.push_back(baseline.cpuUs);
        }
        if (failed)
            break;
        // CPU as a mean: the kernel splits user and system time coarsely, but their sum per run
        // is exact, so the mean over many runs is the figure to compare.
        std::printf("  %5d  %10.0f / %9.0f  %10.0f / %9.0f  %13.2fx\n", jobs, median(listWall), mean(listCpu),
                    median(trueWall), mean(trueCpu), mean(listCpu) / mean(trueCpu));
    }
    for (int i = 0; i < loaded; ++i)
        run({launchctl, "bootout", domain + "/com.astrelo.bench." + std::to_string(i)});
    for (int i = 0; i < loaded; ++i)
        for (int tries = 0;
             tries < 1000 && run({launchctl, "list", "com.astrelo.bench." + std::to_string(i)}).status == 0;
             ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return failed ? 1 : 0;
}
