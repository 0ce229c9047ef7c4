#include "platform/process_table.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "emulator.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// A directory laid out like /proc, built per test.
class FakeProc : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/fake-proc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    void add_stat(const std::string& dir, const std::string& text) {
        fs::create_directories(root_ / dir);
        std::ofstream(root_ / dir / "stat", std::ios::binary) << text;
    }

    void add_status(const std::string& dir, const std::string& text) {
        fs::create_directories(root_ / dir);
        std::ofstream(root_ / dir / "status", std::ios::binary) << text;
    }

    std::vector<std::pair<std::int32_t, std::string>> read() {
        std::vector<std::pair<std::int32_t, std::string>> seen;
        for (const auto& e : take_snapshot_of(root_.c_str()))
            seen.emplace_back(e.pid, e.name + " " + e.state);
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    fs::path root_;
};

using entries = std::vector<std::pair<std::int32_t, std::string>>;

TEST_F(FakeProc, ReadsProcessDirectoriesOnly) {
    add_stat("1", "1 (init) S 0 1 1");
    add_stat("42", "42 (quorvellaplayer) R 1 42");
    add_stat("0", "0 (quorvellaplayer) R 0");             // pid 0 is no process
    add_stat("self", "42 (quorvellaplayer) R 1 42");      // nor is a link-like name
    add_stat("42/task/43", "43 (worker) R 1 42");         // threads never count
    std::ofstream(root_ / "77") << "77 (plainfile) R 1";  // not a directory
    add_stat("uptime-dir", "5 (x) R");
    EXPECT_EQ(read(), (entries{{1, "init S"}, {42, "quorvellaplayer R"}}));
}

TEST_F(FakeProc, LeavesOutWhatCantBeReadOrParsed) {
    add_stat("10", "10 (good) S 1");
    add_stat("11", "11 (quorvellaplayer\xFF) R 1");  // not UTF-8
    add_stat("12", "12 (quorvellaplayer R 1");       // no ")"
    add_stat("13", "13 (quorvellaplayer)");          // no state
    fs::create_directories(root_ / "14");            // ended: no stat file
    add_stat("15", "");
    EXPECT_EQ(read(), (entries{{10, "good S"}}));
}

TEST_F(FakeProc, ReadsAStatTextLongerThanOneRead) {
    std::string name = "(" + std::string(5000, 'x') + "quorvellaplayer) R";
    add_stat("3", "3 " + name + " 1 2 3");
    auto seen = read();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, std::string(5000, 'x') + "quorvellaplayer R");
}

// The owner is looked up only where the name is asked about, and a status
// that can't be read or parsed leaves it unknown.
TEST_F(FakeProc, ReadsTheOwnerOnlyOfWantedNames) {
    add_stat("20", "20 (wanted) R 1");
    add_status("20", "Name:\twanted\nUid:\t7\t8\t9\t9\n");
    add_stat("21", "21 (other) R 1");
    add_status("21", "Name:\tother\nUid:\t7\t8\t9\t9\n");
    add_stat("22", "22 (wanted) R 1");  // no status file
    add_stat("23", "23 (wanted) R 1");
    add_status("23", "Name:\twanted\nUid:\t7 8 9 9\n");
    const auto wanted = [](std::string_view name) { return name == "wanted"; };
    std::vector<std::pair<std::int32_t, std::string>> seen;
    for (const auto& e : take_snapshot_of(root_.c_str(), wanted)) {
        std::string owner = "none";
        if (e.owner)
            owner = std::to_string(e.owner->real) + "/" + std::to_string(e.owner->effective);
        seen.emplace_back(e.pid, e.name + " " + owner);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(
        seen,
        (entries{
            {20, "wanted 7/8"}, {21, "other none"}, {22, "wanted none"}, {23, "wanted none"}}));
    // Without a question, no owner at all.
    for (const auto& e : take_snapshot_of(root_.c_str())) EXPECT_FALSE(e.owner) << e.pid;
}

TEST_F(FakeProc, MissingRootGivesAnEmptySnapshot) {
    EXPECT_TRUE(take_snapshot_of((root_ / "absent").c_str()).empty());
}

TEST(ProcessTable, RealProcHoldsThisProcessAndRaisesTheFileLimit) {
    // Under qemu-user the kernel names this process after qemu.
    if (under_emulator()) GTEST_SKIP() << "command name is qemu's under emulation";
    auto snapshot = take_snapshot();
    std::int32_t self = getpid();
    auto me = std::find_if(snapshot.begin(), snapshot.end(),
                           [&](const process_entry& e) { return e.pid == self; });
    ASSERT_NE(me, snapshot.end());
    EXPECT_EQ(me->name, "unit_tests");
    EXPECT_EQ(me->state, 'R');
    EXPECT_FALSE(me->owner);
}

TEST(ProcessTable, RealProcGivesTheOwnerOfWantedNames) {
    if (under_emulator()) GTEST_SKIP() << "command name is qemu's under emulation";
    auto snapshot = take_snapshot([](std::string_view name) { return name == "unit_tests"; });
    std::int32_t self = getpid();
    auto me = std::find_if(snapshot.begin(), snapshot.end(),
                           [&](const process_entry& e) { return e.pid == self; });
    ASSERT_NE(me, snapshot.end());
    ASSERT_TRUE(me->owner);
    EXPECT_EQ(me->owner->real, getuid());
    EXPECT_EQ(me->owner->effective, geteuid());
}

// The raise happens once per process, at its first snapshot: the check runs
// in a fresh process (a re-executed test binary) that lowers its own soft
// limit first, so it can fail where the soft and hard limits start equal.
TEST(ProcessTableDeathTest, FirstSnapshotRaisesTheSoftFileLimitToTheHardLimit) {
    // qemu-user can't re-execute a binary of another architecture; there
    // the child is a fork, which is fresh too when ctest runs this test
    // alone.
    GTEST_FLAG_SET(death_test_style, under_emulator() ? "fast" : "threadsafe");
    EXPECT_EXIT(
        {
            rlimit limit{};
            if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 64) _exit(2);
            limit.rlim_cur = 64;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
            (void)take_snapshot();
            rlimit after{};
            getrlimit(RLIMIT_NOFILE, &after);
            _exit(after.rlim_cur == limit.rlim_max ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent
