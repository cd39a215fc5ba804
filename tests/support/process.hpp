#pragma once
// Runs the built service as a child process, the way an operator would: arguments,
// environment, a working directory, standard output and error captured to files.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veldrune::test {

// A fresh temporary directory, removed with everything in it when destroyed.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes a file below the directory and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

class Process {
  public:
    struct Options {
        std::vector<std::string> args;
        // Variables set for the child on top of a minimal environment (PATH, HOME).
        std::map<std::string, std::string> env;
        std::filesystem::path cwd;  // required: stdout and stderr files are written here
    };

    explicit Process(Options options);
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Exit status (or 128 + signal number) once the child ended; nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();
    // Waits until the child has a handler installed for `sig` (read from /proc), so that
    // a signal sent now is caught rather than ending the process by its default action.
    bool wait_until_catches(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::string out() const;  // what the child wrote to standard output so far
    std::string err() const;
    std::vector<std::string> out_lines() const;

    // Waits until `pred(out())` holds; false on time-out.
    bool wait_for_output(const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until standard output holds a line containing `needle`.
    bool wait_for_line(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
};

// A free TCP port on 127.0.0.1 at the moment of the call.
unsigned short free_port();

}  // namespace veldrune::test
