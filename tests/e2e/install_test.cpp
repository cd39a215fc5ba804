// `cmake --install` of this build into a staging directory: the binary, the example
// configuration (kept when one is there), and a systemd unit whose paths are the
// installed ones and whose directories hold the configuration's socket and cursor.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "config.hpp"
#include "paths.hpp"
#include "process.hpp"

namespace veldrune::test {
namespace {

namespace fs = std::filesystem;

// Runs a shell command in `dir`; its exit status, with its output in `out.txt`.
int sh(const TempDir& dir, const std::string& command) {
    Process p(Process::Options{{"/bin/sh", "-c", command + " > out.txt 2>&1"}, {}, dir.path()});
    auto status = p.wait(std::chrono::seconds(120));
    return status ? *status : -1;
}

// The value of `Key=` in the unit; empty when absent.
std::string unit_value(const std::string& unit, const std::string& key) {
    std::smatch m;
    if (std::regex_search(unit, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return m[2];
    return "";
}

TEST(Install, StagesTheServiceFilesWithMatchingPaths) {
    TempDir dir;
    const fs::path stage = dir / "stage";
    const std::string install = "DESTDIR='" + stage.string() +
                                "' '" VELDRUNE_CMAKE_COMMAND "' --install '" VELDRUNE_BUILD_DIR "'";
    ASSERT_EQ(sh(dir, install), 0) << read_file(dir / "out.txt");

    const fs::path prefix = stage / fs::path(VELDRUNE_INSTALL_PREFIX).relative_path();
    const fs::path binary = prefix / "bin/veldrune-translator";
    ASSERT_EQ(::access(binary.c_str(), X_OK), 0) << binary;
    Process version(Process::Options{{binary.string(), "--version"}, {}, dir.path()});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.out(), "veldrune-translator 0.1.0\n");

    const fs::path unit_path = prefix / "lib/systemd/system/veldrune-translator.service";
    const std::string unit = read_file(unit_path);
    EXPECT_FALSE(std::regex_search(unit, std::regex("@[A-Z_]+@"))) << "a path was left unfilled";
    EXPECT_EQ(unit_value(unit, "DynamicUser"), "yes");
    EXPECT_EQ(unit_value(unit, "Restart"), "on-failure");
    EXPECT_EQ(unit_value(unit, "ProtectSystem"), "strict");

    // The unit runs the installed binary on the installed configuration.
    std::smatch exec;
    const std::string exec_start = unit_value(unit, "ExecStart");
    ASSERT_TRUE(std::regex_match(exec_start, exec, std::regex("(\\S+) --config (\\S+)")))
        << exec_start;
    EXPECT_EQ(stage / fs::path(exec[1].str()).relative_path(), binary);
    const fs::path config = stage / fs::path(exec[2].str()).relative_path();
    EXPECT_EQ(read_file(config), read_file(source_dir() / "examples/veldrune.toml"));
    EXPECT_TRUE(fs::exists(prefix / "share/doc/veldrune-translator/examples/veldrune.toml"));

    // The cursor and the socket lie in the directories that systemd makes for the unit,
    // the only ones it may write under its sandbox.
    ::setenv("VELDRUNE_EXAMPLE_TOKEN", "x", 1);
    ::setenv("VELDRUNE_EXAMPLE_TOKEN_2", "y", 1);
    auto loaded = config::load(config);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->translator.cursor_path.parent_path(),
              fs::path("/var/lib") / unit_value(unit, "StateDirectory"));
    EXPECT_EQ(loaded->translator.ipc_socket_path.parent_path(),
              fs::path("/run") / unit_value(unit, "RuntimeDirectory"));

    // An operator's configuration survives the next install.
    dir.write("stage" + exec[2].str(), "# edited\n");
    ASSERT_EQ(sh(dir, install), 0) << read_file(dir / "out.txt");
    EXPECT_EQ(read_file(config), "# edited\n");

    // systemd's own check of the unit, pointed at the staged binary.
    if (sh(dir, "command -v systemd-analyze") != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    std::string staged_unit = unit;
    staged_unit.replace(staged_unit.find(exec[1].str()), exec[1].length(), binary.string());
    dir.write("verify/veldrune-translator.service", staged_unit);
    EXPECT_EQ(sh(dir, "systemd-analyze verify verify/veldrune-translator.service"), 0)
        << read_file(dir / "out.txt");
    EXPECT_EQ(read_file(dir / "out.txt"), "");
}

}  // namespace
}  // namespace veldrune::test
