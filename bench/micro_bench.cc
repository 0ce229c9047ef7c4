// Micro-benchmarks of the per-process work of a check: the UTF-8 check and
// the parse of one stat text, the name match, and the decision over a
// snapshot of 2,000 processes.

#include <benchmark/benchmark.h>

#include <string>

#include "main/check_player.h"
#include "platform/proc_stat.h"

namespace {

const std::string typical_stat =
    "1234 (quorvellaplayer) S 1 1234 1234 0 -1 4194560 9157 0 0 0 12 4 0 0 20 0 1 0 "
    "1893245 11046912 1310 18446744073709551615 94558103449600 94558103548737 "
    "140728735093616 0 0 0 0 0 65536 1 0 0 17 1 0 0 0 0 0 94558103570608 "
    "94558103575456 94558133522432 140728735096665 140728735096704 140728735096704 "
    "140728735100903 0\n";

// The last closing parenthesis ends the name, so the parse yields state R and a name that runs
// from "a" through 899 of the 900 parentheses; the states R, S, Z and T before them are only part
// of the name.
const std::string hostile_stat =
    "99 (a) R (b) S (c) Z (quorvellaplayer) T " + std::string(900, ')') + " R 1 2 3\n";

// DoNotOptimize keeps each result in use; without it the compiler could drop the parse being
// timed.
void BM_ParseStatTypical(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(agent::parse_stat(typical_stat));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(typical_stat.size()));
}
BENCHMARK(BM_ParseStatTypical);

void BM_ParseStatHostile(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(agent::parse_stat(hostile_stat));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(hostile_stat.size()));
}
BENCHMARK(BM_ParseStatHostile);

// The text is plain ASCII, so only the one-byte path of the check is timed.
void BM_Utf8Check(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(agent::is_valid_utf8(typical_stat));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(typical_stat.size()));
}
BENCHMARK(BM_Utf8Check);

void BM_NameMatch(benchmark::State& state) {
    const std::string names[] = {"systemd", "kworker/u4:2-events_unbound", "quorvellaplayer",
                                 "bash"};
    // One iteration covers four names, of which only the third matches.
    for (auto _ : state)
        for (const auto& name : names)
            benchmark::DoNotOptimize(agent::name_matches(name, "quorvellaplayer"));
}
BENCHMARK(BM_NameMatch);

void BM_AssessSnapshot(benchmark::State& state) {
    const auto count = static_cast<std::int32_t>(state.range(0));
    agent::process_snapshot snapshot;
    // Neither name used here matches the player, so these entries are passed over before their
    // empty owner is looked at.
    for (std::int32_t i = 1; i <= count; ++i)
        snapshot.push_back({i, i % 7 == 0 ? "kworker/0:1H" : "sleep", 'S', {}});
    // The one matching entry comes last, with both uids equal to the 0 passed below, so the scan
    // walks the whole snapshot before it returns running.
    snapshot.push_back({count + 1, "quorvellaplayer", 'R', agent::process_uids{0, 0}});
    for (auto _ : state) benchmark::DoNotOptimize(agent::assess_player(snapshot, 0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AssessSnapshot)->Arg(2000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
