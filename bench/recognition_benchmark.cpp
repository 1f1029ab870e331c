#include "numbered_copies.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

// The names of a busy directory: mostly unrelated, some near misses, some copies.
static std::vector<std::string> names_of(const char* kind)
{
    // Each call yields a single kind; the copies pad one digit, so 7 gives data_07 and 123 gives
    // data_123.
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        if (kind == std::string("unrelated"))
            names.push_back("file_" + n + ".log");
        else if (kind == std::string("near_miss"))
            names.push_back("data_" + n + ".bak");
        else
            names.push_back("data_" + std::string(i < 10 ? "0" : "") + n);
    }
    return names;
}

static void recognise(benchmark::State& state, const char* kind)
{
    const std::vector<std::string> names = names_of(kind);
    for (auto _ : state)
        for (const std::string& name : names)
            benchmark::DoNotOptimize(number_of_copy("data", name));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK_CAPTURE(recognise, unrelated, "unrelated");
BENCHMARK_CAPTURE(recognise, near_miss, "near_miss");
BENCHMARK_CAPTURE(recognise, copies, "copies");
