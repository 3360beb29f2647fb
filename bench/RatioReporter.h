// A console reporter that also keeps the time of every run, for benchmark programs that end
// with a table of ratios between implementations. Benchmark names are
// "<case>/<implementation>": the part after the last '/' names the implementation. Subclasses
// print their table in Finalize.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace vyn::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    using TimesByImplementation = std::map<std::string, double>;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const auto slash = name.rfind('/');
            times_[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedRealTime();
        }
    }

protected:
    // Real time per case, then per implementation.
    [[nodiscard]] const std::map<std::string, TimesByImplementation>& times() const {
        return times_;
    }
    // 0 where the implementation did not run (a filtered run).
    [[nodiscard]] static double timeOf(const TimesByImplementation& byImplementation,
                                       const char* implementation) {
        const auto found = byImplementation.find(implementation);
        return found == byImplementation.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, TimesByImplementation> times_;
};

} // namespace vyn::bench
