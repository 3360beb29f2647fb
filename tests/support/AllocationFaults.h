// Runs an operation again and again with its 1st, 2nd, 3rd ... allocation failing, until it
// runs through without reaching the failure, and hands each run to the test to check.
//
// Allocations are counted where the library makes them: its heap wrappers (through the
// allocation fault hook) and the global operator new of the test program (replaced in
// AllocationFaults.cpp, which must be compiled into the test program itself), which the
// conversions returning caller-owned arrays and the standard containers use. Allocations that
// the C library makes for itself (iconv descriptors, glob results, the loader) are not seen.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vyn::qor::testing {

// Counts the allocations made while it is armed (from construction to disarm()) and refuses
// the one with the given number, counted from 1. One at a time, from one thread.
class NthAllocationFails {
public:
    explicit NthAllocationFails(std::uint32_t failing) noexcept;
    ~NthAllocationFails() { disarm(); }
    NthAllocationFails(const NthAllocationFails&) = delete;
    NthAllocationFails& operator=(const NthAllocationFails&) = delete;

    // True once the failing allocation was reached.
    [[nodiscard]] bool fired() const noexcept;
    // Stops counting and failing, so that what follows allocates freely.
    void disarm() noexcept;
};

// What a run whose allocation failed must leave behind.
enum class Guarantee {
    strong, // the objects are as before: described the same
    basic,  // the objects are valid and destructible: they can still be described
};

// One run with one failing allocation.
struct FaultRun {
    std::uint32_t failing = 0;
    bool fired = false;
    // Empty when the operation ran through; "std::bad_alloc", or the what() text of another
    // exception, when it threw; kReportedFailure when it reported the failure by its result.
    std::string error;
    std::string before;
    std::string after;
};

// One row of a table: an operation, the objects it works on and how to describe them.
struct FaultCase {
    std::string name;
    Guarantee guarantee;
    // what() texts of specified exceptions that a failed allocation may become.
    std::vector<std::string> otherErrors;
    std::function<FaultRun(std::uint32_t failing)> attempt;
};

// The error of a run whose operation answered that it failed instead of throwing.
inline constexpr char kReportedFailure[] = "a failure reported by the result";

// Thrown by an operation that checks its own result and finds it wrong. Its text is a literal:
// building it allocates nothing, so the check cannot be mistaken for a failed allocation.
class WrongResult : public std::exception {
public:
    explicit WrongResult(const char* text) noexcept : text_(text) {}
    [[nodiscard]] const char* what() const noexcept override { return text_; }

private:
    const char* text_;
};

// Throws WrongResult(text) unless `holds`.
inline void check(bool holds, const char* text) {
    if (!holds) {
        throw WrongResult(text);
    }
}

// gtest prints a row by its name.
inline void PrintTo(const FaultCase& row, std::ostream* out) {
    *out << row.name;
}

// The text of the exception in flight, taken with the counter disarmed.
std::string describeError(const std::exception_ptr& error);

// A row whose objects `make` builds (allocating freely), which `operate` changes with the
// counter armed, and which `describe` turns into text before and after. An operation that
// reports failure by its result rather than by throwing returns bool: true for "failed".
template <class State, class Make, class Operate, class Describe>
FaultCase faultCase(std::string name, Guarantee guarantee, Make make, Operate operate,
                    Describe describe, std::vector<std::string> otherErrors = {}) {
    auto attempt = [make, operate, describe](std::uint32_t failing) {
        FaultRun run;
        run.failing = failing;
        State state = make();
        run.before = describe(state);
        std::exception_ptr error;
        bool reported = false;
        {
            NthAllocationFails faults(failing);
            try {
                if constexpr (std::is_same_v<decltype(operate(state)), bool>) {
                    reported = operate(state);
                } else {
                    operate(state);
                }
            } catch (...) {
                error = std::current_exception();
            }
            run.fired = faults.fired();
        }
        run.error = reported ? kReportedFailure : describeError(error);
        run.after = describe(state);
        return run;
    };
    return FaultCase{std::move(name), guarantee, std::move(otherErrors), attempt};
}

// Runs `row` with the 1st, 2nd ... allocation failing until a run completes without reaching
// its failing allocation, checking each run with gtest assertions; gives up (and fails) after
// `limit` runs. Returns the number of allocations of the complete run.
std::uint32_t failEveryAllocation(const FaultCase& row, std::uint32_t limit = 5000);

} // namespace vyn::qor::testing
