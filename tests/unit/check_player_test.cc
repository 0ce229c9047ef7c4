/*
 * Checks how the player is picked out among processes: by name, by state letter and by owner. The
 * snapshots are written out by hand and the agent's uid is passed in, so the results don't depend
 * on what runs on the machine. Together the tables fix an order of precedence: a matching process
 * of the agent's own user in state R gives running, otherwise a match of that user in another
 * state gives not_running, otherwise the answer is missing.
 */
#include "main/check_player.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(NameMatches, ContiguousExactCaseSubstring) {
    struct match_case {
        std::string name;
        bool matches;
    };
    // The third name imitates the end of a stat name and a state letter, yet counts as plain text
    // that contains the pattern. The near misses each break one thing: the last letter, the case,
    // or a space inside.
    const match_case cases[] = {
        {"quorvellaplayer", true},
        {"xquorvellaplayery", true},
        {"a) R (quorvellaplayer", true},
        {"quorvellaplaye", false},
        {"QuorvellaPlayer", false},
        {"quorvella player", false},
        {"bash", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name_matches(c.name, "quorvellaplayer"), c.matches) << c.name;
}

// The uid the cases below take as the agent's own, and an owner made of it.
constexpr std::uint32_t own_uid = 1000;
// Real and effective uid are both set, because a match on just one of them doesn't count as the
// agent's own.
constexpr process_uids me{own_uid, own_uid};

TEST(AssessPlayer, DecidesOnMatchesAndTheirStates) {
    struct assess_case {
        const char* what;
        process_snapshot snapshot;
        player_status status;
    };
    // Every entry here belongs to the agent's user, so only names and state letters decide. One R
    // among the matches is enough wherever it stands, and lowercase r is not R. Name and state
    // must come from the same entry: a sleeping match beside a running "quorvellaplayeX" stays
    // not_running.
    const assess_case cases[] = {
        {"empty snapshot", {}, player_status::missing},
        {"no match", {{1, "systemd", 'S', me}, {2, "bash", 'R', me}}, player_status::missing},
        {"other case only", {{5, "QUORVELLAPLAYER", 'R', me}}, player_status::missing},
        {"one running match",
         {{1, "init", 'S', me}, {7, "quorvellaplayer", 'R', me}},
         player_status::running},
        {"one sleeping match", {{7, "quorvellaplayer", 'S', me}}, player_status::not_running},
        {"zombie match", {{7, "quorvellaplayer", 'Z', me}}, player_status::not_running},
        {"stopped and traced",
         {{7, "quorvellaplayer", 'T', me}, {8, "quorvellaplayer", 't', me}},
         player_status::not_running},
        {"every non-R letter",
         {{1, "quorvellaplayer", 'D', me},
          {2, "quorvellaplayer", 'X', me},
          {3, "quorvellaplayer", 'I', me},
          {4, "quorvellaplayer", 'r', me},
          {5, "quorvellaplayer", 'W', me}},
         player_status::not_running},
        {"running match last of several",
         {{1, "quorvellaplayer", 'S', me},
          {2, "quorvellaplayer", 'Z', me},
          {3, "quorvellaplayer", 'R', me}},
         player_status::running},
        {"running match first of several",
         {{3, "quorvellaplayer", 'R', me}, {1, "quorvellaplayer", 'S', me}},
         player_status::running},
        {"running non-match beside sleeping match",
         {{1, "quorvellaplayer", 'S', me}, {2, "quorvellaplayeX", 'R', me}},
         player_status::not_running},
        {"name merely containing the pattern",
         {{9, "my quorvellaplayer)", 'R', me}},
         player_status::running},
    };
    for (const auto& c : cases) EXPECT_EQ(assess_player(c.snapshot, own_uid), c.status) << c.what;
}

// Processes of other users, and of unknown owner, never count: not as the
// running player, not as a player that is there but not running.
TEST(AssessPlayer, CountsOnlyTheAgentsOwnUser) {
    struct owner_case {
        const char* what;
        process_snapshot snapshot;
        player_status status;
    };
    const process_uids root{0, 0};
    const process_uids other{65534, 65534};
    // Ownership is settled before state. With another user's R at pid 7 and our S at pid 8, only
    // pid 8 counts, so the answer is not_running; ignoring owners would give running.
    const owner_case cases[] = {
        {"another user's running match",
         {{7, "quorvellaplayer", 'R', other}},
         player_status::missing},
        {"root's running match, agent not root",
         {{7, "quorvellaplayer", 'R', root}},
         player_status::missing},
        {"owner unknown", {{7, "quorvellaplayer", 'R', std::nullopt}}, player_status::missing},
        {"only the real uid is ours",
         {{7, "quorvellaplayer", 'R', process_uids{own_uid, 0}}},
         player_status::missing},
        {"only the effective uid is ours",
         {{7, "quorvellaplayer", 'R', process_uids{65534, own_uid}}},
         player_status::missing},
        {"another user's running beside our sleeping",
         {{7, "quorvellaplayer", 'R', other}, {8, "quorvellaplayer", 'S', me}},
         player_status::not_running},
        {"another user's sleeping beside our running",
         {{7, "quorvellaplayer", 'S', other}, {8, "quorvellaplayer", 'R', me}},
         player_status::running},
        {"our owner on a name that doesn't match", {{7, "bash", 'R', me}}, player_status::missing},
    };
    for (const auto& c : cases) EXPECT_EQ(assess_player(c.snapshot, own_uid), c.status) << c.what;
    // Root's agent counts root's processes as any agent counts its own.
    EXPECT_EQ(assess_player({{7, "quorvellaplayer", 'R', root}}, 0), player_status::running);
    // Uid 0 gets no wider view: a process of uid 1000 is as foreign to root's agent as root's is
    // to an ordinary one.
    EXPECT_EQ(assess_player({{7, "quorvellaplayer", 'R', me}}, 0), player_status::missing);
}

// Given to take_snapshot, this decides which entries get an owner at all. A matching name refused
// here would keep an empty owner, and assess_player would then report the player missing.
TEST(OwnerWanted, OnlyForNamesThatMatch) {
    EXPECT_TRUE(owner_wanted("quorvellaplayer"));
    EXPECT_TRUE(owner_wanted("x quorvellaplayer"));
    EXPECT_FALSE(owner_wanted("bash"));
    EXPECT_FALSE(owner_wanted("QuorvellaPlayer"));
}

}  // namespace
}  // namespace agent
