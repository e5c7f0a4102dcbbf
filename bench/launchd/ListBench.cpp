// Median wall time of `launchctl list <label>` for a loaded, running job, beside /bin/true
// measured in the same run. Runs in a temporary HOME and state folder and boots its job out.
//   launchd_list_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <plist/plist.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& argument : args)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double microseconds(const std::vector<std::string>& args) {
    auto start = Clock::now();
    run(args);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile90(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() * 9 / 10];
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(11, std::atoi(argv[1])) : 301;
    std::string pattern = (fs::temp_directory_path() / "launchd-bench-XXXXXX").string();
    std::string root = mkdtemp(pattern.data());
    fs::create_directories(root + "/home");
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    setenv("ASTRELO_LAUNCHD_STATE_DIR", (root + "/launchd").c_str(), 1);

    const std::string launchctl = ASTRELO_LAUNCHCTL;
    const std::string label = "com.astrelo.bench";
    const std::string service = "gui/" + std::to_string(getuid()) + "/" + label;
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
    std::string plistPath = root + "/bench.plist";
    std::ofstream(plistPath) << std::string(xml, length);
    free(xml);
    plist_free(dict);

    if (run({launchctl, "bootstrap", "gui/" + std::to_string(getuid()), plistPath}) != 0) {
        std::fprintf(stderr, "bootstrap failed\n");
        return 1;
    }
    std::vector<double> list, baseline;
    for (int i = 0; i < runs; ++i) {
        // Interleaved, so that a busy moment of the machine weighs on both alike.
        list.push_back(microseconds({launchctl, "list", label}));
        baseline.push_back(microseconds({"/bin/true"}));
    }
    run({launchctl, "bootout", service});
    for (int i = 0; i < 1000 && run({launchctl, "list", label}) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::remove_all(root);

    double listMedian = median(list), baselineMedian = median(baseline);
    std::printf("launchctl list <label> (loaded, running), %d runs\n", runs);
    std::printf("  launchctl list  median %8.0f us   p90 %8.0f us\n", listMedian, percentile90(list));
    std::printf("  /bin/true       median %8.0f us   p90 %8.0f us\n", baselineMedian, percentile90(baseline));
    std::printf("  ratio (median)  %.2fx /bin/true\n", listMedian / baselineMedian);
    return 0;
}
