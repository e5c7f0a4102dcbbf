#include "Warden.h"

#include "AliveLock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace launchd {

namespace {

struct WatchedGroup {
    ProcessHandle program;
    pid_t pid = 0;
};

// Closes every descriptor but 0, 1, 2 and the two given. The supervisor's own descriptor of
// <label>.alive above all: kept here, its lock would outlive the supervisor.
bool keepOnly(int a, int b) {
    auto low = static_cast<unsigned>(std::min(a, b)), high = static_cast<unsigned>(std::max(a, b));
    return (low <= 3 || ::close_range(3, low - 1, 0) == 0) &&
           (high <= low + 1 || ::close_range(low + 1, high - 1, 0) == 0) &&
           ::close_range(high + 1, ~0U, 0) == 0;
}

std::optional<WatchedGroup> receive(int socket, bool& closed) {
    pid_t pid = 0;
    iovec payload{&pid, sizeof pid};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR)
        return std::nullopt;
    if (n <= 0) {
        closed = true; // the supervisor has gone
        return std::nullopt;
    }
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(sizeof(int)))
        return std::nullopt;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    ProcessHandle program(fd, pid);
    if (n != static_cast<ssize_t>(sizeof pid))
        return std::nullopt; // the handle closes with it
    return WatchedGroup{std::move(program), pid};
}

bool isOver(const WatchedGroup& group) {
    // No member at all, or only members killed already and not yet reaped by whoever inherited
    // them.
    return !group.program.signalGroup(0) || !groupHasLiveMembers(group.pid);
}

[[noreturn]] void runWarden(int socket, int aliveFd) {
    if (!keepOnly(socket, aliveFd))
        ::_exit(1);
    (void)::prctl(PR_SET_NAME, "launchd-warden"); // a name for ps and tests; nothing depends on it
    // Only the supervisor's end decides when the warden acts; no signal but SIGKILL ends it.
    sigset_t none;
    sigemptyset(&none);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE})
        if (::signal(s, SIG_IGN) == SIG_ERR)
            ::_exit(1);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        ::_exit(1);

    std::vector<WatchedGroup> groups;
    for (bool closed = false; !closed;) {
        if (auto group = receive(socket, closed)) {
            std::erase_if(groups, [](const WatchedGroup& g) { return !g.program.signalGroup(0); });
            groups.push_back(std::move(*group));
        }
    }
    auto deadline = std::chrono::steady_clock::now() + kWardenLimit;
    while (!groups.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const auto& group : groups) {
            group.program.signalGroup(SIGKILL);
            group.program.signal(SIGKILL);
        }
        std::erase_if(groups, isOver);
        if (!groups.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::_exit(0);
}

} // namespace

std::optional<WardenLink> WardenLink::start(int aliveFd) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return std::nullopt;
    // A description of its own for the warden's byte, so that its lock lives exactly as long as
    // the warden does.
    std::string self = "/proc/self/fd/" + std::to_string(aliveFd);
    int wardenAlive = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    pid_t first = -1;
    if (wardenAlive >= 0 && lockAliveByte(wardenAlive, AliveByte::warden))
        first = ::fork();
    if (first == 0) {
        // Double fork: the warden is nobody's child here, and outlives the supervisor.
        ::close(sockets[0]);
        pid_t second = ::fork();
        if (second != 0)
            ::_exit(second < 0 ? 1 : 0);
        runWarden(sockets[1], wardenAlive);
    }
    ::close(sockets[1]);
    if (wardenAlive >= 0)
        ::close(wardenAlive);
    int status = -1;
    if (first > 0)
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
    if (first < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(sockets[0]);
        return std::nullopt;
    }
    return WardenLink(sockets[0]);
}

WardenLink::~WardenLink() {
    if (socket_ >= 0)
        ::close(socket_);
}

void WardenLink::watch(const ProcessHandle& program, pid_t pid) const {
    if (socket_ < 0 || !program)
        return;
    iovec payload{&pid, sizeof pid};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    int fd = program.fd();
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    while (::sendmsg(socket_, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

} // namespace launchd
