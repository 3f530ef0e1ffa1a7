// The entry of every test program. ctest runs one case per process, so every process-wide singleton
// starts fresh for each case. A program run by hand with more than one case selected does the same:
// it starts itself again once per case (the case as the only filter, a marker in the environment
// so that the child runs it in-process), lets each child print its own output, then prints a
// summary and fails when any child failed or died. A child whose case was skipped says so with
// its exit status, and the summary lists skipped cases apart from passed ones. One selected case, the listing that
// gtest_discover_tests asks for, death-test children and sharded runs run in-process as usual.
//
// Flags: the flags other than the filter, the report and the repeat count are handed to each child;
// --gtest_repeat runs the whole list again, in new processes; --gtest_shuffle shuffles the order of
// the children (by --gtest_random_seed); --gtest_fail_fast stops after the first failed child;
// --gtest_output=xml|json writes one report merged from the children's reports.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Set in a child's environment: the child runs its case in-process.
constexpr char kChildMarker[] = "QELT_TEST_CASE_IN_PROCESS";
// A child's exit status for a case that was skipped (it did not pass: it did not run).
constexpr int kSkippedStatus = 77;

// gtest's filter syntax: "POSITIVE[-NEGATIVE]", each a ':'-separated list of patterns with '*' and '?'.
bool globMatch(char const* pattern, char const* end, char const* text)
{
    if (pattern == end) {
        return *text == '\0';
    }
    if (*pattern == '*') {
        return globMatch(pattern + 1, end, text) || (*text != '\0' && globMatch(pattern, end, text + 1));
    }
    if (*text == '\0') {
        return false;
    }
    return (*pattern == '?' || *pattern == *text) && globMatch(pattern + 1, end, text + 1);
}

bool matchesAny(std::string const& patterns, std::string const& name)
{
    std::size_t start = 0;
    while (start <= patterns.size()) {
        std::size_t stop = patterns.find(':', start);
        if (stop == std::string::npos) {
            stop = patterns.size();
        }
        if (globMatch(patterns.data() + start, patterns.data() + stop, name.c_str())) {
            return true;
        }
        start = stop + 1;
    }
    return false;
}

bool filterSelects(std::string const& filter, std::string const& fullName)
{
    std::size_t const dash = filter.find('-');
    std::string positive = filter.substr(0, dash);
    std::string const negative = dash == std::string::npos ? std::string() : filter.substr(dash + 1);
    if (positive.empty()) {
        positive = "*";
    }
    return matchesAny(positive, fullName) && (negative.empty() || !matchesAny(negative, fullName));
}

bool isDisabled(std::string const& suite, std::string const& name)
{
    std::string const disabled = "DISABLED_*:*/DISABLED_*";
    return matchesAny(disabled, suite) || matchesAny(disabled, name);
}

struct Case {
    std::string suite;
    std::string name;
    std::string fullName() const { return suite + "." + name; }
};

std::vector<Case> selectedCases()
{
    std::string const filter = GTEST_FLAG_GET(filter);
    bool const withDisabled = GTEST_FLAG_GET(also_run_disabled_tests);
    std::vector<Case> cases;
    testing::UnitTest const& unit = *testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        testing::TestSuite const& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            testing::TestInfo const& info = *suite.GetTestInfo(t);
            Case item{info.test_suite_name(), info.name()};
            if (filterSelects(filter, item.fullName()) && (withDisabled || !isDisabled(item.suite, item.name))) {
                cases.push_back(std::move(item));
            }
        }
    }
    return cases;
}

// A gtest flag in any of the spellings gtest accepts ("--gtest_x", "-gtest_x", "/gtest_x").
bool isFlag(std::string const& arg, char const* name)
{
    std::string const flag = std::string("gtest_") + name;
    for (char const* prefix : {"--", "-", "/"}) {
        std::string const full = prefix + flag;
        if (arg == full || arg.rfind(full + "=", 0) == 0) {
            return true;
        }
    }
    return false;
}

struct Outcome {
    Case item;
    int status = 0; // exit status, or 128 + the signal
    bool passed = false;  // did not fail (passed or was skipped)
    bool skipped = false;
    double seconds = 0.0;
    std::string report; // the child's report file; empty without one
};

std::string describe(Outcome const& outcome)
{
    if (outcome.status > 128) {
        int const sig = outcome.status - 128;
        char const* const text = ::strsignal(sig);
        return "killed by signal " + std::to_string(sig) + (text != nullptr ? std::string(" (") + text + ")" : "");
    }
    return "exit status " + std::to_string(outcome.status);
}

Outcome runChild(Case const& item, std::vector<std::string> const& forwarded, std::string const& report)
{
    std::vector<std::string> args{"/proc/self/exe"};
    args.insert(args.end(), forwarded.begin(), forwarded.end());
    if (!report.empty()) {
        args.push_back("--gtest_output=" + report);
    }
    // Last, so it wins over a filter from a flag file.
    args.push_back("--gtest_filter=" + item.fullName());
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string const text = *entry;
        if (text.rfind("GTEST_OUTPUT=", 0) != 0 && text.rfind("GTEST_FILTER=", 0) != 0 &&
            text.rfind("GTEST_REPEAT=", 0) != 0 &&
            text.rfind(std::string(kChildMarker) + "=", 0) != 0) {
            env.push_back(text);
        }
    }
    env.push_back(std::string(kChildMarker) + "=1");
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    Outcome outcome;
    outcome.item = item;
    std::fflush(nullptr);
    auto const started = std::chrono::steady_clock::now();
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) {
        std::perror("fork");
        outcome.status = 127;
        return outcome;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 127;
    outcome.skipped = outcome.status == kSkippedStatus;
    outcome.passed = outcome.status == 0 || outcome.skipped;
    return outcome;
}

std::string tests(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " test" : " tests");
}

std::string readFile(std::string const& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string xmlEscape(std::string const& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// One report of the format gtest writes, from the children's reports; a child that failed without
// telling so in its report (it died, or failed after its case) stands in it as a failed case.
void writeReport(std::string const& format, std::string path, std::vector<Outcome> const& outcomes, double seconds)
{
    std::string const program = fs::path(fs::read_symlink("/proc/self/exe")).filename().string();
    if (path.empty() || path.back() == '/') {
        path += (path.empty() ? "test_detail" : program) + "." + format;
    }
    int failures = 0;
    for (Outcome const& outcome : outcomes) {
        failures += outcome.passed ? 0 : 1;
    }
    std::ofstream out(path);
    if (format == "json") {
        nlohmann::json suites = nlohmann::json::array();
        for (Outcome const& outcome : outcomes) {
            nlohmann::json child = nlohmann::json::parse(readFile(outcome.report), nullptr, false);
            bool const tells = child.is_object() && child.contains("testsuites") &&
                               (outcome.passed || child.value("failures", 0) > 0);
            if (tells) {
                for (auto& suite : child["testsuites"]) {
                    suites.push_back(suite);
                }
                continue;
            }
            nlohmann::json failure = {{"failure", describe(outcome)}, {"type", ""}};
            nlohmann::json testcase = {{"name", outcome.item.name}, {"status", "RUN"}, {"result", "COMPLETED"},
                                       {"classname", outcome.item.suite}, {"failures", {failure}}};
            suites.push_back({{"name", outcome.item.suite}, {"tests", 1}, {"failures", 1}, {"testsuite", {testcase}}});
        }
        nlohmann::json report = {{"tests", outcomes.size()}, {"failures", failures}, {"name", "AllTests"},
                                 {"time", std::to_string(seconds) + "s"}, {"testsuites", suites}};
        out << report.dump(2) << "\n";
        return;
    }
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites tests=\"" << outcomes.size() << "\" failures=\"" << failures
        << "\" disabled=\"0\" errors=\"0\" time=\"" << seconds << "\" name=\"AllTests\">\n";
    for (Outcome const& outcome : outcomes) {
        std::string const child = readFile(outcome.report);
        std::size_t const begin = child.find("<testsuite ");
        std::size_t const end = child.rfind("</testsuite>");
        bool const tells = begin != std::string::npos && end != std::string::npos && end > begin &&
                           (outcome.passed || child.find("<failure") != std::string::npos);
        if (tells) {
            out << "  " << child.substr(begin, end + std::strlen("</testsuite>") - begin) << "\n";
            continue;
        }
        out << "  <testsuite name=\"" << xmlEscape(outcome.item.suite) << "\" tests=\"1\" failures=\"1\" "
            << "disabled=\"0\" errors=\"0\" time=\"" << outcome.seconds << "\">\n"
            << "    <testcase name=\"" << xmlEscape(outcome.item.name) << "\" status=\"run\" result=\"completed\" "
            << "time=\"" << outcome.seconds << "\" classname=\"" << xmlEscape(outcome.item.suite) << "\">\n"
            << "      <failure message=\"" << xmlEscape(describe(outcome)) << "\" type=\"\"></failure>\n"
            << "    </testcase>\n  </testsuite>\n";
    }
    out << "</testsuites>\n";
}

int runEachInItsOwnProcess(std::vector<Case> cases, std::vector<std::string> const& originalArgs)
{
    std::vector<std::string> forwarded;
    for (std::string const& arg : originalArgs) {
        if (!isFlag(arg, "filter") && !isFlag(arg, "output") && !isFlag(arg, "repeat")) {
            forwarded.push_back(arg);
        }
    }
    int32_t seed = GTEST_FLAG_GET(random_seed);
    if (GTEST_FLAG_GET(shuffle) && seed == 0) {
        seed = static_cast<int32_t>(std::random_device{}() % 99999) + 1;
    }
    // The report's format and the folder for the children's reports.
    std::string const output = GTEST_FLAG_GET(output);
    std::string format;
    std::string reportPath;
    fs::path reportDir;
    if (!output.empty()) {
        std::size_t const colon = output.find(':');
        format = output.substr(0, colon);
        reportPath = colon == std::string::npos ? std::string() : output.substr(colon + 1);
        if (format != "xml" && format != "json") {
            std::fprintf(stderr, "WARNING: unrecognized output format \"%s\" ignored.\n", format.c_str());
            format.clear();
        } else {
            std::string pattern = (fs::temp_directory_path() / "qelt-test-report-XXXXXX").string();
            if (::mkdtemp(pattern.data()) != nullptr) {
                reportDir = pattern;
            } else {
                format.clear();
            }
        }
    }

    int32_t const repeat = GTEST_FLAG_GET(repeat);
    auto const started = std::chrono::steady_clock::now();
    std::vector<Outcome> outcomes;
    bool stopped = false;
    for (int32_t iteration = 0; !stopped && (repeat < 0 || iteration < repeat); ++iteration) {
        if (repeat != 1) {
            std::printf("\nRepeating all tests (iteration %d) . . .\n\n", iteration + 1);
        }
        if (GTEST_FLAG_GET(shuffle)) {
            // A new order each iteration, as gtest does.
            std::printf("Note: Randomizing the order of the processes with seed %d.\n", seed);
            std::mt19937 generator(static_cast<uint32_t>(seed));
            std::shuffle(cases.begin(), cases.end(), generator);
            seed = seed % 99999 + 1;
        }
        std::printf("[==========] Running %s, each in a process of its own.\n", tests(cases.size()).c_str());
        std::fflush(stdout);
        for (Case const& item : cases) {
            std::string const report =
                format.empty() ? std::string()
                               : (reportDir / (std::to_string(outcomes.size()) + "." + format)).string();
            Outcome outcome = runChild(item, forwarded, format.empty() ? std::string() : format + ":" + report);
            outcome.report = report;
            if (!outcome.passed) {
                std::printf("[  FAILED  ] %s (%s)\n", outcome.item.fullName().c_str(), describe(outcome).c_str());
                std::fflush(stdout);
            }
            outcomes.push_back(std::move(outcome));
            if (!outcomes.back().passed && GTEST_FLAG_GET(fail_fast)) {
                stopped = true;
                break;
            }
        }
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!format.empty()) {
        writeReport(format, reportPath, outcomes, seconds);
        std::error_code ignored;
        fs::remove_all(reportDir, ignored);
    }

    std::vector<Outcome const*> failed;
    std::vector<Outcome const*> skipped;
    for (Outcome const& outcome : outcomes) {
        if (!outcome.passed) {
            failed.push_back(&outcome);
        } else if (outcome.skipped) {
            skipped.push_back(&outcome);
        }
    }
    std::printf("[==========] %s ran, each in a process of its own. (%.0f ms total)\n", tests(outcomes.size()).c_str(),
                seconds * 1000.0);
    std::printf("[  PASSED  ] %s.\n", tests(outcomes.size() - failed.size() - skipped.size()).c_str());
    if (!skipped.empty()) {
        std::printf("[  SKIPPED ] %s, listed below:\n", tests(skipped.size()).c_str());
        for (Outcome const* outcome : skipped) {
            std::printf("[  SKIPPED ] %s\n", outcome->item.fullName().c_str());
        }
    }
    if (stopped) {
        std::printf("[  SKIPPED ] the tests after the first failure (--gtest_fail_fast).\n");
    }
    if (!failed.empty()) {
        std::printf("[  FAILED  ] %s, listed below:\n", tests(failed.size()).c_str());
        for (Outcome const* outcome : failed) {
            std::printf("[  FAILED  ] %s (%s)\n", outcome->item.fullName().c_str(), describe(*outcome).c_str());
        }
        std::printf("\n%2zu FAILED %s\n", failed.size(), failed.size() == 1 ? "TEST" : "TESTS");
    }
    std::fflush(stdout);
    return failed.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> const originalArgs(argv + 1, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    // Left over: the program's own arguments, and the help request or an unknown gtest flag, for
    // which gtest prints its help.
    std::vector<std::string> const leftArgs(argv + 1, argv + argc);
    bool const help = std::any_of(leftArgs.begin(), leftArgs.end(), [](std::string const& arg) {
        return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?" || arg.rfind("--gtest_", 0) == 0 ||
               arg.rfind("-gtest_", 0) == 0 || arg.rfind("/gtest_", 0) == 0;
    });
    bool const deathTestChild = std::any_of(originalArgs.begin(), originalArgs.end(), [](std::string const& arg) {
        return isFlag(arg, "internal_run_death_test");
    });
    bool const child = std::getenv(kChildMarker) != nullptr;
    bool const inProcess = child || GTEST_FLAG_GET(list_tests) || help || deathTestChild ||
                           std::getenv("GTEST_TOTAL_SHARDS") != nullptr;
    if (!inProcess) {
        std::vector<Case> cases = selectedCases();
        // Repeating a case in one process would meet the singletons its first run left.
        if (cases.size() > 1 || (!cases.empty() && GTEST_FLAG_GET(repeat) != 1)) {
            return runEachInItsOwnProcess(std::move(cases), originalArgs);
        }
    }
    int const result = RUN_ALL_TESTS();
    // A child tells its parent that its case was skipped, so the summary does not count it passed.
    testing::UnitTest const& unit = *testing::UnitTest::GetInstance();
    if (child && !deathTestChild && result == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0) {
        return kSkippedStatus;
    }
    return result;
}
