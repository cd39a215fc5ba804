/*
 * Provides a self-removing temporary directory, a child-process wrapper and a free-port lookup for
 * tests. Process forks, sends the child's stdout and stderr to per-instance files in its working
 * directory, and executes args[0] with a merged environment. From then on the parent only polls.
 * running() reaps with WNOHANG and caches the exit status, and wait(), wait_until_catches() and
 * the destructor all go through it. Output is read back from the files on every call.
 */
#include "process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace veldrune::test {

// A name combines a random number with the pid. create_directory fails when the name already
// exists, so up to 100 names are tried before giving up.
TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("veldrune-test-" + std::to_string(rd()) + std::to_string(::getpid()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions that a test may have taken away, so everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    // Errors land in ec instead of throwing, so a failure here leaves files behind rather than
    // escaping the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    // Missing parent directories are created, so a name such as "a/b.json" works; a failure to
    // create them throws.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
    return p;
}

// A file that cannot be opened yields an empty string rather than an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Process::Process(Options options) {
    // The counter gives each Process of this test binary its own output files, even when several
    // share a working directory.
    static int counter = 0;
    auto tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    out_path_ = options.cwd / ("stdout-" + tag + ".log");
    err_path_ = options.cwd / ("stderr-" + tag + ".log");

    std::vector<std::string> env_strings;
    // HOME points at the working directory. Entries in options.env are applied afterwards, so they
    // can override PATH and HOME.
    std::map<std::string, std::string> env = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", options.cwd.string()},
    };
    for (const auto& [k, v] : options.env) env[k] = v;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

    // execve wants mutable char pointers; these point into options.args and env_strings, which
    // stay alive until the exec.
    std::vector<char*> argv;
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // O_CLOEXEC keeps these descriptors out of the executed program. The copies dup2 makes onto 1
    // and 2 are not close-on-exec, so only those survive.
    int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot create output files");

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        // Standard input reads from /dev/null, so a child that reads input sees end of file at
        // once instead of blocking on the runner's terminal.
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, 0);
        // In the child, exit code 127 marks a failed chdir or exec, since nothing can be thrown
        // back to the parent.
        if (::chdir(options.cwd.c_str()) != 0) ::_exit(127);
        // The test runner may have changed signal dispositions; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() {
    // SIGKILL cannot be caught, and waiting up to 5 s reaps the child so it is not left as a
    // zombie.
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

void Process::signal(int sig) const {
    ::kill(pid_, sig);
}

bool Process::running() {
    // Once the status is known the pid is never polled again, because a reaped pid may belong to
    // another process.
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // Death by signal maps to 128 + its number, so SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    // waitpid returns -1 on error, which also counts as not running, with status_ left empty.
    return r == 0;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

bool Process::wait_until_catches(int sig, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto status_path = "/proc/" + std::to_string(pid_) + "/status";
    while (running()) {
        std::istringstream in(read_file(status_path));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("SigCgt:", 0) == 0) {
                // SigCgt is a hex mask of caught signals, with bit sig - 1 for signal sig; for
                // example, SIGTERM (15) is bit 14, 0x4000.
                auto mask = std::stoull(line.substr(7), nullptr, 16);
                if (mask & (1ull << (sig - 1))) return true;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child that has ended, or ends while waiting, never counts as catching.
    return false;
}

std::string Process::out() const {
    return read_file(out_path_);
}
std::string Process::err() const {
    return read_file(err_path_);
}

std::vector<std::string> Process::out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool Process::wait_for_output(const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The predicate receives the whole output so far, read again from the file on every try,
        // every 10 ms.
        if (pred(out())) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Process::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) const {
    return wait_for_output(
        [&](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout);
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reports before the
// socket is closed.
unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace veldrune::test
