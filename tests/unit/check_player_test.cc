#include "main/check_player.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(NameMatches, ContiguousExactCaseSubstring) {
    struct match_case {
        std::string name;
        bool matches;
    };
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

TEST(AssessPlayer, DecidesOnMatchesAndTheirStates) {
    struct assess_case {
        const char* what;
        process_snapshot snapshot;
        player_status status;
    };
    const assess_case cases[] = {
        {"empty snapshot", {}, player_status::missing},
        {"no match", {{1, "systemd", 'S'}, {2, "bash", 'R'}}, player_status::missing},
        {"other case only", {{5, "QUORVELLAPLAYER", 'R'}}, player_status::missing},
        {"one running match",
         {{1, "init", 'S'}, {7, "quorvellaplayer", 'R'}},
         player_status::running},
        {"one sleeping match", {{7, "quorvellaplayer", 'S'}}, player_status::not_running},
        {"zombie match", {{7, "quorvellaplayer", 'Z'}}, player_status::not_running},
        {"stopped and traced",
         {{7, "quorvellaplayer", 'T'}, {8, "quorvellaplayer", 't'}},
         player_status::not_running},
        {"every non-R letter",
         {{1, "quorvellaplayer", 'D'},
          {2, "quorvellaplayer", 'X'},
          {3, "quorvellaplayer", 'I'},
          {4, "quorvellaplayer", 'r'},
          {5, "quorvellaplayer", 'W'}},
         player_status::not_running},
        {"running match last of several",
         {{1, "quorvellaplayer", 'S'}, {2, "quorvellaplayer", 'Z'}, {3, "quorvellaplayer", 'R'}},
         player_status::running},
        {"running match first of several",
         {{3, "quorvellaplayer", 'R'}, {1, "quorvellaplayer", 'S'}},
         player_status::running},
        {"running non-match beside sleeping match",
         {{1, "quorvellaplayer", 'S'}, {2, "quorvellaplayeX", 'R'}},
         player_status::not_running},
        {"name merely containing the pattern",
         {{9, "my quorvellaplayer)", 'R'}},
         player_status::running},
    };
    for (const auto& c : cases) EXPECT_EQ(assess_player(c.snapshot), c.status) << c.what;
}

}  // namespace
}  // namespace agent
