#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/FatalSignal.h"
#include "core/StopSignal.h"
#include "core/TraceLog.h"
#include "core/TracedRoot.h"

namespace {

// The faults are real: the sanitizers must not catch them first.
#define REAL_FAULT __attribute__((noinline, no_sanitize("address", "undefined")))

REAL_FAULT void writeThroughNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

REAL_FAULT void divideByZero() {
    volatile int dividend = 7;
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
}

void executeIllegalInstruction() {
    __builtin_trap();
}

// A shared mapping of a file that is then cut to nothing: touching it is a bus error.
REAL_FAULT void touchMappingPastTheFileEnd(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return;
    void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED || ftruncate(fd, 0) != 0) return;
    *static_cast<volatile char*>(mapped) = 1;
}

// Each call takes a kilobyte more of the stack until the stack's guard page is hit.
REAL_FAULT unsigned overflowTheStack(unsigned depth) {
    volatile unsigned char frame[1024];
    frame[0] = static_cast<unsigned char>(depth);
    if (depth == ~0u) return 0;
    return overflowTheStack(depth + 1) + frame[0];
}

void throwOutOfMain() {
    throw std::runtime_error("left main");
}
void (*volatile thrower)() = &throwOutOfMain;
// What the runtime does with an exception that leaves main: std::terminate, then abort().
void leaveMainByAnException() noexcept {
    thrower();
}

struct FatalCase {
    const char* name;
    void (*fail)(const std::string& scratch_path);
    int signal_number;
};

const FatalCase FATAL_CASES[] = {
    {"BadAddressIsSigsegv", [](const std::string&) { writeThroughNull(); }, SIGSEGV},
    {"StackOverflowIsSigsegvHandledOnItsOwnStack", [](const std::string&) { overflowTheStack(0); },
     SIGSEGV},
    {"DivisionByZeroIsSigfpe", [](const std::string&) { divideByZero(); }, SIGFPE},
    {"IllegalInstructionIsSigill", [](const std::string&) { executeIllegalInstruction(); }, SIGILL},
    {"MappingPastTheFileEndIsSigbus", &touchMappingPastTheFileEnd, SIGBUS},
    {"AbortIsSigabrt", [](const std::string&) { std::abort(); }, SIGABRT},
    {"SigillRaisedByTheDaemonItself", [](const std::string&) { raise(SIGILL); }, SIGILL},
    {"ExceptionLeavingMainEndsInSigabrt", [](const std::string&) { leaveMainByAnException(); },
     SIGABRT},
};

// Each failure runs in a forked child that shares the test's root; the parent reads the trace
// the child left.
class FatalSignalTest : public ::testing::TestWithParam<FatalCase> {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

    TracedRoot traced;
};

TEST_P(FatalSignalTest, DiesByTheSignalWithTheBufferedLinesInTheFile) {
    const FatalCase& c = GetParam();
    const std::string scratch = traced.temp().file("/scratch");
    const unsigned char bytes[4] = {0xCA, 0xFE, 0xBA, 0xBE};
    EXPECT_EXIT(
        {
            StopSignal::install();
            FatalSignal::install();
            xtr_trace("QKRVTSTD: traced before the failure");
            xtr_dump_bytes("QKRVTSTL: TEST_OUT ", bytes, sizeof(bytes));
            c.fail(scratch);
            std::exit(0);  // the failure did not end the process
        },
        ::testing::KilledBySignal(c.signal_number), "");

    EXPECT_EQ(traced.messages(), (std::vector<std::string>{"QKRVTSTD: traced before the failure",
                                                           "QKRVTSTL: TEST_OUT CAFEBABE "}));
}

INSTANTIATE_TEST_SUITE_P(Failures, FatalSignalTest, ::testing::ValuesIn(FATAL_CASES),
                         [](const ::testing::TestParamInfo<FatalCase>& info) {
                             return info.param.name;
                         });

}  // namespace
