// quelvan-cli as a user meets it: the built program run on files made in a
// temporary folder, its output and exit status checked. The job queue and
// the out-of-memory path, which a run of the program cannot show, are
// driven directly.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/FileList.h"
#include "cli/JsonReport.h"
#include "cli/Progress.h"
#include "cli/Report.h"
#include "cli/RunFiles.h"
#include "optimize/Optimize.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestFiles.h"

// Runs quelvan-cli from QUELVAN_CLI_PATH as a child process in a temporary folder, then compares
// its standard output, standard error, exit status and the files it left with what each test
// expects. RunCli covers the usual case. RunCliIn forks by hand to close descriptors, redirect
// output or cap file sizes, and RunOnTerminal puts standard error on a pseudo-terminal to see the
// progress bar. Builders such as TrueColourBmp, PaletteBmp and Graymap make pictures with known
// colour counts, and RewrittenLine rebuilds a report line from sizes measured after the run.
// Report formatting, name escaping, progress rendering and the RunFiles queue are also called
// directly in this process, and environ is declared so StartCli can pass the runner's environment
// to posix_spawn.
extern char** environ;

namespace {

// Starts the program in folder with args and the descriptors that actions
// set up; returns its process id, or 0 when it could not be started.
pid_t StartCli(const std::string& folder, const std::vector<std::string>& args,
               posix_spawn_file_actions_t* actions) {
  // The chdir is queued after any action the caller added, and posix_spawn performs actions in the
  // order they were added, so the caller's opens are resolved before the child moves into folder;
  // relative names in args are then resolved inside folder.
  posix_spawn_file_actions_addchdir_np(actions, folder.c_str());
  // argv[0] is the program path itself; pointers refers into these strings, so argv must stay
  // alive until posix_spawn has returned.
  std::vector<std::string> argv = {QUELVAN_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  // posix_spawn needs the argument list to end with a null pointer.
  pointers.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn reports failure through its return value rather than errno; zero means the child
  // exists and pid holds its id.
  const int spawned = posix_spawn(&pid, QUELVAN_CLI_PATH, actions, nullptr, pointers.data(), environ);
  // The actions are destroyed here whatever the outcome, so callers initialise them but must not
  // destroy them again.
  posix_spawn_file_actions_destroy(actions);
  if (spawned == 0) return pid;
  ADD_FAILURE() << "cannot start " << QUELVAN_CLI_PATH;
  return 0;
}

// Runs the program in folder with args, standard output and error captured in
// files, standard input empty.
CliResult RunCli(const std::string& folder, const std::vector<std::string>& args) {
  // The same argument vector StartCli builds; RunProgram does the launching and the capture.
  std::vector<std::string> argv = {QUELVAN_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(folder, argv);
}

// How the program's surroundings differ from RunCli's: standard output or
// error closed or sent elsewhere, a limit on the size of files written.
struct Surroundings {
  // closeOut and closeErr leave descriptor 1 or 2 closed in the child instead of pointing it at a
  // capture file, so the program's first open may receive that number.
  bool closeOut = false;
  bool closeErr = false;
  // When set, result.out stays empty, since nothing is read back from that path.
  const char* outPath = nullptr;  // instead of a capture file
  bool outToClosedPipe = false;   // a pipe whose reader has gone, as after `| head -1`
  // Applied as both the soft and the hard RLIMIT_FSIZE in the child; RLIM_INFINITY means no cap.
  rlim_t fileSizeLimit = RLIM_INFINITY;
};

// Launches the program with fork and execv so the child can change its limits, its signal
// disposition and its standard descriptors as setup asks, then waits for it. The status is the
// exit code, or 128 plus the signal number when a signal ended it. out and err are read back from
// their files, except out when it went to outPath or to a closed pipe.
CliResult RunCliIn(const Surroundings& setup, const std::string& folder, const std::vector<std::string>& args) {
  TempDir capture;
  const std::string outPath = setup.outPath ? setup.outPath : capture.File("out");
  const std::string errPath = capture.File("err");
  // O_CLOEXEC keeps the parent's copies out of the program after exec; dup2 onto 0, 1 and 2 clears
  // that flag on the copies the program is meant to have. The capture file is opened even when a
  // pipe replaces it.
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (setup.outToClosedPipe) {
    int ends[2];
    // The read end is closed at once, so the pipe has no reader and any write to descriptor 1
    // fails with EPIPE or raises SIGPIPE. If pipe2 fails, output falls back to the capture file.
    if (pipe2(ends, O_CLOEXEC) == 0) {
      close(ends[0]);
      close(out);
      out = ends[1];
    }
  }
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Standard input is /dev/null, so the program can never wait on the runner's input.
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> argv = {QUELVAN_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  CliResult result;
  // fork rather than posix_spawn lets the child set RLIMIT_FSIZE and reset SIGPIPE. The reset
  // matters because a signal the runner ignores stays ignored across exec, and the closed-pipe
  // test would then pass whether or not the program handles SIGPIPE itself.
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const rlimit limit{setup.fileSizeLimit, setup.fileSizeLimit};
    // A setup step that fails ends the child with 126, and a failed execv ends it with 127, so
    // such failures surface as unexpected statuses. dup2 returns the new descriptor number on
    // success, hence the comparisons with 0, 1 and 2.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || chdir(folder.c_str()) != 0 || dup2(in, 0) != 0) _exit(126);
    // As a shell starts it, whatever this test runner does with the signal.
    std::signal(SIGPIPE, SIG_DFL);
    // close(1) frees descriptor number 1 for the program's next open, which
    // ClosedStandardDescriptorsNeverReachAPicture relies on.
    if (setup.closeOut ? close(1) != 0 : dup2(out, 1) != 1) _exit(126);
    if (setup.closeErr ? close(2) != 0 : dup2(err, 2) != 2) _exit(126);
    execv(QUELVAN_CLI_PATH, pointers.data());
    _exit(127);
  }
  // The parent's copies are closed whether or not fork worked, so none of them leak into later
  // tests.
  close(out);
  close(err);
  close(in);
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork";
    return result;
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A program killed by a signal is given 128 plus the signal number, as a shell reports it, so a
  // death by SIGPIPE cannot pass as exit status 1.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (!setup.outPath && !setup.outToClosedPipe) result.out = AsText(ReadFile(outPath));
  result.err = AsText(ReadFile(errPath));
  return result;
}

// Pictures made in code, each with a known colour count.

// A distinct colour for each n.
std::uint32_t Distinct(int n) { return std::uint32_t(n) * 0x0A0B07 & 0xFFFFFF; }

// Pixel (x, y) takes Distinct((x + y * width) % colours), so the picture holds min(colours, width
// * height) colours; 4 by 4 with 3 colours cycles 0, 1, 2, 0, ... over 16 pixels. Distinct
// multiplies n by an odd constant and keeps 24 bits, which gives every n below 2^24 its own
// colour: 1 becomes 0x0A0B07 and 2 becomes 0x14160E.
Bytes TrueColourBmp(int bitCount, std::int32_t width, std::int32_t height, int colours) {
  BmpBuilder bmp;
  bmp.width = width;
  bmp.height = height;
  bmp.bitCount = std::uint16_t(bitCount);
  bmp.pixels = EncodeRows(bitCount, width, height,
                          [&](int x, int y) { return Distinct((x + y * width) % colours); });
  return bmp.Build();
}

// The same cycling pattern, but the pixels hold indices into a palette of colours entries, so the
// file is already stored at bitCount depth.
Bytes PaletteBmp(int bitCount, std::int32_t width, std::int32_t height, int colours) {
  BmpBuilder bmp;
  bmp.width = width;
  bmp.height = height;
  bmp.bitCount = std::uint16_t(bitCount);
  for (int i = 0; i < colours; ++i) bmp.palette.push_back(Distinct(i));
  bmp.pixels =
      EncodeRows(bitCount, width, height, [&](int x, int y) { return std::uint32_t((x + y * width) % colours); });
  return bmp.Build();
}

Bytes Graymap(std::int32_t width, std::int32_t height, int levels) {
  Bytes samples;
  // Samples run 0, 1, ..., levels - 1 and then repeat, so a picture with at least levels pixels
  // holds exactly levels grey values under a maxval of 255.
  for (int i = 0; i < width * height; ++i) samples.push_back(std::uint8_t(i % levels));
  return BuildPnm("P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n", samples);
}

// Three colours in 16 pixels of 24-bit true colour: the input most tests expect to be rewritten to
// 4 bits.
Bytes FourBitCandidate() { return TrueColourBmp(24, 4, 4, 3); }

Bytes RunLengthBmp() {
  BmpBuilder bmp;
  bmp.width = 2;
  bmp.height = -1;  // run-length rows are read bottom-up only
  bmp.bitCount = 8;
  // Compression 1 marks the pixel data as run-length encoded; the program is expected to refuse it
  // rather than decode it.
  bmp.compression = 1;
  bmp.palette = {0x000000, 0xFFFFFF};
  bmp.pixels = {2, 1, 0, 1};  // two pixels of index 1, end of picture
  return bmp.Build();
}

Bytes OtherHeaderBmp() {
  BmpBuilder bmp;
  // 100 lies outside the information-header sizes the verbose message lists, so the header itself
  // is refused.
  bmp.biSize = 100;
  bmp.pixels = {0, 0, 0, 0};
  return bmp.Build();
}

Bytes TruncatedBmp() {
  // At 8 by 8 there are at most 64 colours whatever 300 says. Rows are 8 × 3 = 24 bytes, already a
  // multiple of 4, so the pixels take 192 bytes, and cutting 100 leaves the headers whole while
  // the rows run past the end.
  Bytes bytes = TrueColourBmp(24, 8, 8, 300);
  bytes.resize(bytes.size() - 100);
  return bytes;
}

std::string Percent(std::uint64_t part, std::uint64_t whole) {
  char text[32];
  // One decimal place: Percent(20, 102) gives "19.6%".
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * double(part) / double(whole));
  return text;
}

// How the report puts a change of size: "saved 20 bytes (19.6%)" or, for a
// small picture whose palette outweighs what its pixels lose, "grew by ...".
std::string Change(std::uint64_t oldSize, std::uint64_t newSize, bool dryRun) {
  // Equal sizes count as saved, giving "saved 0 bytes (0.0%)".
  const bool saved = newSize <= oldSize;
  // The sizes are unsigned, so the smaller is always taken from the larger; the percentage is of
  // the old size either way.
  const std::uint64_t amount = saved ? oldSize - newSize : newSize - oldSize;
  return std::string(saved ? (dryRun ? "would save " : "saved ") : (dryRun ? "would grow by " : "grew by ")) +
         std::to_string(amount) + " bytes (" + Percent(amount, oldSize) + ")";
}

std::string RewrittenLine(const std::string& name, int from, int to, int colours, std::uint64_t oldSize,
                          std::uint64_t newSize, bool dryRun = false) {
  // RewrittenLine("in", 24, 4, 3, 102, 82) gives "in: 24-bit -> 4-bit, 3 colours, 102 -> 82 bytes,
  // saved 20 bytes (19.6%)" and a line feed.
  return name + ": " + std::to_string(from) + "-bit -> " + std::to_string(to) + "-bit, " +
         std::to_string(colours) + " colours, " + std::to_string(oldSize) + " -> " +
         std::to_string(newSize) + " bytes, " + Change(oldSize, newSize, dryRun) + "\n";
}

// A BMP's bits-per-pixel field sits at byte 28, which is 14 bytes into the information header
// after the 14-byte file header; the picture must be at least 30 bytes long.
std::uint32_t DepthOf(const Bytes& bmp) { return U16At(bmp, 28); }

// Every report line for a file that is left as it was.

struct KeptCase {
  // Used as the generated test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  Bytes (*make)();  // null: no file at all
  std::vector<std::string> extraArgs;
  std::string out;  // "NAME" stands for the file's name
  std::string err;
  // The expected exit status: 0 when the file is only left untouched, 1 when it failed.
  int status;
};

std::string Expand(std::string text, const std::string& name) {
  // Each search resumes after the inserted name, so a name that contains "NAME" is not replaced
  // again; with "picture", "NAME: x" becomes "picture: x".
  for (std::size_t at = text.find("NAME"); at != std::string::npos; at = text.find("NAME", at + name.size()))
    text.replace(at, 4, name);
  return text;
}

class KeptFileTest : public testing::TestWithParam<KeptCase> {};

TEST_P(KeptFileTest, ReportsWhyAndLeavesTheFileAlone) {
  const KeptCase& c = GetParam();
  TempDir dir;
  // The file name is fixed, so the expected texts need only the NAME placeholder.
  const std::string name = "picture";
  Bytes before;
  if (c.make) {
    before = c.make();
    WriteFile(dir.File(name), before);
  }
  // The file name goes last, after the case's options.
  std::vector<std::string> args = c.extraArgs;
  args.push_back(name);
  const CliResult result = RunCli(dir.path(), args);
  EXPECT_EQ(result.out, Expand(c.out, name));
  EXPECT_EQ(result.err, Expand(c.err, name));
  EXPECT_EQ(result.status, c.status);
  // Without make there is no file to compare, only the report.
  if (c.make) {
    EXPECT_EQ(ReadFile(dir.File(name)), before);
  }
}

// A run of one file uses the singular "file", and untouched and failed runs both report 0 bytes
// saved.
const char* const kOneKept = "1 file: 0 rewritten, 1 untouched, 0 failed; 0 bytes saved\n";
const char* const kOneFailed = "1 file: 0 rewritten, 0 untouched, 1 failed; 0 bytes saved\n";

// An untouched file gives a line on standard output and status 0. A failure gives only the summary
// on standard output, a "quelvan-cli: " message on standard error and status 1. -q drops untouched
// lines but keeps errors, and -v adds the failed check in parentheses to errors while leaving
// untouched lines as they are.
INSTANTIATE_TEST_SUITE_P(
    Lines, KeptFileTest,
    testing::Values(
        KeptCase{"AlreadySmallest", [] { return PaletteBmp(8, 20, 10, 200); }, {},
                 std::string("NAME: 8-bit, 200 colours, untouched: already at its smallest depth\n") + kOneKept, "",
                 0},
        KeptCase{"TooManyColours", [] { return TrueColourBmp(24, 20, 15, 300); }, {},
                 std::string("NAME: 24-bit, 300 colours, untouched: too many colours\n") + kOneKept, "", 0},
        KeptCase{"OneBit", [] { return PaletteBmp(1, 8, 2, 2); }, {},
                 std::string("NAME: 1-bit, untouched: a 1-bit picture\n") + kOneKept, "", 0},
        KeptCase{"QuietUntouched", [] { return PaletteBmp(1, 8, 2, 2); }, {"-q"}, kOneKept, "", 0},
        KeptCase{"NoPixels", [] { return BuildPnm("P5 3 0 255\n", {}); }, {},
                 std::string("NAME: 8-bit, untouched: no pixels\n") + kOneKept, "", 0},
        KeptCase{"OnlySmaller", [] { return Graymap(6, 6, 12); }, {"--only-smaller"},
                 std::string("NAME: 8-bit, 12 colours, untouched: would not be smaller\n") + kOneKept, "", 0},
        KeptCase{"NotAPicture", [] { return Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }, {}, kOneFailed,
                 "quelvan-cli: NAME: not a supported picture\n", 1},
        KeptCase{"QuietStillShowsErrors", [] { return Bytes{'h', 'i'}; }, {"--quiet"}, kOneFailed,
                 "quelvan-cli: NAME: not a supported picture\n", 1},
        KeptCase{"RunLength", RunLengthBmp, {}, kOneFailed,
                 "quelvan-cli: NAME: run-length compressed, not supported\n", 1},
        KeptCase{"OtherHeader", OtherHeaderBmp, {}, kOneFailed,
                 "quelvan-cli: NAME: unsupported header, depth or size\n", 1},
        KeptCase{"Truncated", TruncatedBmp, {}, kOneFailed, "quelvan-cli: NAME: damaged or truncated\n", 1},
        KeptCase{"Missing", nullptr, {}, kOneFailed, "quelvan-cli: NAME: No such file or directory\n", 1},
        KeptCase{"VerboseTruncated", TruncatedBmp, {"-v"}, kOneFailed,
                 "quelvan-cli: NAME: damaged or truncated (the pixel rows reach past the end of the file)\n", 1},
        KeptCase{"VerboseOtherHeader", OtherHeaderBmp, {"--verbose"}, kOneFailed,
                 "quelvan-cli: NAME: unsupported header, depth or size (the information header is not 12, 16 to 64, 108 or 124 bytes)\n",
                 1},
        KeptCase{"VerboseMissing", nullptr, {"-v"}, kOneFailed, "quelvan-cli: NAME: No such file or directory\n", 1},
        // What the new file could not keep: each its own reason, colours not counted.
        KeptCase{"Transparent",
                 [] { return BuildPnm("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nENDHDR\n", {9, 128}); },
                 {}, std::string("NAME: 16-bit, untouched: transparent pixels would be lost\n") + kOneKept, "", 0},
        KeptCase{"FinerSamples", [] { return BuildPnm("P5 1 1 65535\n", {0x12, 0x34}); }, {},
                 std::string("NAME: 16-bit, untouched: samples finer than 8 bits would be lost\n") + kOneKept, "",
                 0},
        KeptCase{"VerboseUntouched", [] { return PaletteBmp(1, 8, 2, 2); }, {"-v"},
                 std::string("NAME: 1-bit, untouched: a 1-bit picture\n") + kOneKept, "", 0}),
    [](const testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// Rewrites at each output depth: the line gives the sizes the file really had
// before and has after.

struct RewriteCase {
  const char* name;
  Bytes (*make)();
  // from, to and colours are the source depth, target depth and colour count the report line must
  // name.
  int from;
  int to;
  int colours;
};

class RewriteTest : public testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteTest, ReportsDepthsColoursAndSizes) {
  const RewriteCase& c = GetParam();
  TempDir dir;
  const Bytes before = c.make();
  WriteFile(dir.File("in"), before);
  // The file is rewritten in place, so reading it back gives the size the report must show.
  const CliResult result = RunCli(dir.path(), {"in"});
  const Bytes after = ReadFile(dir.File("in"));
  ASSERT_EQ(result.status, 0) << result.err;
  // Every rewrite, graymaps included, is expected to come out as a BMP with at least the 54 bytes
  // of its two headers.
  ASSERT_GE(after.size(), 54u);
  EXPECT_EQ(after[0], 'B');
  EXPECT_EQ(DepthOf(after), std::uint32_t(c.to));
  // SmallGraymapGrows is the case where the new file is larger and the summary says "grew by"
  // instead.
  const std::string summary =
      after.size() <= before.size()
          ? std::to_string(before.size() - after.size()) + " bytes saved"
          : "grew by " + std::to_string(after.size() - before.size()) + " bytes";
  EXPECT_EQ(result.out, RewrittenLine("in", c.from, c.to, c.colours, before.size(), after.size()) +
                            "1 file: 1 rewritten, 0 untouched, 0 failed; " + summary + "\n");
  EXPECT_EQ(result.err, "");
}

// The colour counts pick the depth the test expects. 2 colours give 1 bit; 3, 10 and 12 give 4
// bits; 200 give 8 bits. 300 colours in a 32-bit file give 24 bits, since that is more than a
// 256-entry palette holds.
INSTANTIATE_TEST_SUITE_P(
    Depths, RewriteTest,
    testing::Values(RewriteCase{"TwoColoursToOneBit", [] { return TrueColourBmp(24, 16, 4, 2); }, 24, 1, 2},
                    RewriteCase{"ThreeColoursToFourBits", [] { return TrueColourBmp(24, 8, 8, 3); }, 24, 4, 3},
                    RewriteCase{"GraymapToFourBits", [] { return Graymap(40, 40, 10); }, 8, 4, 10},
                    RewriteCase{"SmallGraymapGrows", [] { return Graymap(6, 6, 12); }, 8, 4, 12},
                    RewriteCase{"ManyColoursToEightBits", [] { return TrueColourBmp(24, 40, 40, 200); }, 24, 8, 200},
                    RewriteCase{"ThirtyTwoBitsToTwentyFour", [] { return TrueColourBmp(32, 20, 15, 300); }, 32,
                                24, 300}),
    [](const testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

// Four arguments: a rewrite, a missing file, a 1-bit file and a folder named without -r. Report
// lines keep the argument order, errors go to standard error only, and one failure is enough for
// status 1.
TEST(CliTest, MixedRunReportsInOrderWithSummaryAndFailureStatus) {
  TempDir dir;
  const Bytes shrinkable = FourBitCandidate();
  WriteFile(dir.File("a.bmp"), shrinkable);
  WriteFile(dir.File("c.bmp"), PaletteBmp(1, 8, 2, 2));
  std::filesystem::create_directory(dir.File("folder"));
  const CliResult result = RunCli(dir.path(), {"a.bmp", "b.bmp", "c.bmp", "folder"});
  const std::uint64_t newSize = ReadFile(dir.File("a.bmp")).size();
  const std::uint64_t saved = shrinkable.size() - newSize;
  EXPECT_EQ(result.out, RewrittenLine("a.bmp", 24, 4, 3, shrinkable.size(), newSize) +
                            "c.bmp: 1-bit, untouched: a 1-bit picture\n"
                            "4 files: 1 rewritten, 1 untouched, 2 failed; " +
                            std::to_string(saved) + " bytes saved\n");
  EXPECT_EQ(result.err,
            "quelvan-cli: b.bmp: No such file or directory\n"
            "quelvan-cli: folder: Is a directory\n");
  EXPECT_EQ(result.status, 1);
}

TEST(CliTest, DryRunWritesNothingAndPredictsTheRealRun) {
  TempDir dir;
  const Bytes before = FourBitCandidate();
  WriteFile(dir.File("a.bmp"), before);
  WriteFile(dir.File("b.pgm"), Graymap(40, 40, 12));

  // --dry-run placed between the names shows that options are taken anywhere on the line.
  const CliResult dry = RunCli(dir.path(), {"a.bmp", "--dry-run", "b.pgm"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(ReadFile(dir.File("a.bmp")), before);
  EXPECT_EQ(ReadFile(dir.File("b.pgm")), Graymap(40, 40, 12));

  // The real run on the same files measures the sizes the dry run must already have printed.
  const CliResult real = RunCli(dir.path(), {"a.bmp", "b.pgm"});
  ASSERT_EQ(real.status, 0);
  const std::uint64_t a = ReadFile(dir.File("a.bmp")).size();
  const std::uint64_t b = ReadFile(dir.File("b.pgm")).size();
  const std::uint64_t pgmSize = Graymap(40, 40, 12).size();
  // Both files are expected to shrink, so the unsigned sum stays positive.
  const std::string saved = std::to_string(before.size() - a + pgmSize - b);
  EXPECT_EQ(dry.out, RewrittenLine("a.bmp", 24, 4, 3, before.size(), a, true) +
                         RewrittenLine("b.pgm", 8, 4, 12, pgmSize, b, true) +
                         "2 files: 2 would be rewritten, 0 untouched, 0 failed; " + saved +
                         " bytes would be saved\n");
  EXPECT_EQ(real.out, RewrittenLine("a.bmp", 24, 4, 3, before.size(), a) +
                          RewrittenLine("b.pgm", 8, 4, 12, pgmSize, b) +
                          "2 files: 2 rewritten, 0 untouched, 0 failed; " + saved + " bytes saved\n");
}

TEST(CliTest, QuietKeepsOnlyErrorsAndSummary) {
  TempDir dir;
  WriteFile(dir.File("a.bmp"), FourBitCandidate());
  // gone.bmp is never created, so it fails with the system's error text.
  const CliResult result = RunCli(dir.path(), {"-q", "a.bmp", "gone.bmp"});
  const std::uint64_t saved = FourBitCandidate().size() - ReadFile(dir.File("a.bmp")).size();
  EXPECT_EQ(result.out, "2 files: 1 rewritten, 0 untouched, 1 failed; " + std::to_string(saved) +
                            " bytes saved\n");
  EXPECT_EQ(result.err, "quelvan-cli: gone.bmp: No such file or directory\n");
  EXPECT_EQ(result.status, 1);
}

TEST(CliTest, ReadOnlyFileCannotBeWritten) {
  TempDir dir;
  const Bytes before = FourBitCandidate();
  WriteFile(dir.File("ro.bmp"), before);
  // With mode 0444 the rewrite is refused; the message joins "cannot be written" with the system
  // error, and the contents stay as they were.
  ASSERT_EQ(chmod(dir.File("ro.bmp").c_str(), 0444), 0);
  const CliResult result = RunCli(dir.path(), {"ro.bmp"});
  EXPECT_EQ(result.out, kOneFailed);
  EXPECT_EQ(result.err, "quelvan-cli: ro.bmp: cannot be written: Permission denied\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile(dir.File("ro.bmp")), before);
}

// Started with standard output or error closed, the program must not hand
// those numbers to a picture it writes: every file ends up holding exactly
// what the library writes for it, and no report text.
TEST(CliTest, ClosedStandardDescriptorsNeverReachAPicture) {
  // Sixteen pictures of different widths and colour counts give the program many opens, any of
  // which could receive a freed standard descriptor number.
  std::vector<std::pair<std::string, Bytes>> files;
  for (int i = 0; i < 16; ++i)
    files.emplace_back("p" + std::to_string(10 + i) + ".bmp", TrueColourBmp(24, 9 + i, 5, 2 + i));
  files.emplace_back("notes.txt", Bytes{'h', 'i'});
  TempDir reference;
  std::vector<Bytes> expected;
  std::vector<std::string> names;
  // The expected bytes come from OptimizeFile run in this process on a reference copy, so the
  // program's files are held to what the library produces.
  for (const auto& [name, bytes] : files) {
    WriteFile(reference.File(name), bytes);
    OptimizeFile(reference.File(name).c_str());
    expected.push_back(ReadFile(reference.File(name)));
    names.push_back(name);
  }
  // Unless the first picture really changes, equal contents afterwards would prove nothing.
  ASSERT_NE(expected[0], files[0].second);
  std::sort(names.begin(), names.end());

  for (const bool closeOut : {true, false}) {
    SCOPED_TRACE(closeOut ? "standard output closed" : "standard error closed");
    TempDir dir;
    // gone.bmp comes first, so an error message is due before any picture is opened; -j 2 runs two
    // files at once.
    std::vector<std::string> args = {"-j", "2", "gone.bmp"};
    for (const auto& [name, bytes] : files) {
      WriteFile(dir.File(name), bytes);
      args.push_back(name);
    }
    Surroundings setup;
    setup.closeOut = closeOut;
    setup.closeErr = !closeOut;
    const CliResult result = RunCliIn(setup, dir.path(), args);
    EXPECT_EQ(result.status, 1);
    for (std::size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(ReadFile(dir.File(files[i].first)), expected[i]) << files[i].first;
    // The listing must hold exactly the input names, so no temporary file or report text was left
    // in the folder.
    EXPECT_EQ(dir.List(), names);
    if (closeOut) {
      EXPECT_EQ(result.err,
                "quelvan-cli: gone.bmp: No such file or directory\n"
                "quelvan-cli: notes.txt: not a supported picture\n");
    } else {
      // With standard error closed its lines go nowhere, so only the summary is checked: 16
      // pictures, notes.txt and gone.bmp make 18 files, and the last two failed.
      EXPECT_NE(result.out.find("18 files: 16 rewritten, 0 untouched, 2 failed;"), std::string::npos)
          << result.out;
    }
  }
}

// Descriptor 2 closed is opened again before any file, so a path through it
// leads to that stand-in, not to nothing or to a picture opened later.
TEST(CliTest, ClosedStandardErrorIsOpenedAgainBeforeAnyFile) {
  TempDir dir;
  Surroundings setup;
  setup.closeErr = true;
  // In the child, /proc/self/fd/2 names whatever descriptor 2 is. The expected reason shows it
  // resolves to something other than a regular file: it is neither missing nor a picture the
  // program opened.
  const CliResult result = RunCliIn(setup, dir.path(), {"--json", "/proc/self/fd/2"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find(R"("path":"/proc/self/fd/2","outcome":"failed","reason":"not a regular file")"),
            std::string::npos)
      << result.out;
}

// Over a file size limit the write fails with EFBIG instead of the signal
// ending the run: that file is reported and kept, and the next is processed.
TEST(CliTest, FileSizeLimitFailsThatFileAlone) {
  TempDir dir;
  // 200 pixels at 4 bits make rows of 100 bytes, and 60 rows give 6000; 54 header bytes plus three
  // 4-byte palette entries bring it to 6066, over the 4096 limit.
  const Bytes big = TrueColourBmp(24, 200, 60, 3);  // 6066 bytes at 4 bits
  const Bytes small = FourBitCandidate();
  WriteFile(dir.File("big.bmp"), big);
  WriteFile(dir.File("small.bmp"), small);
  Surroundings setup;
  // The limit applies only inside the child; the runner wrote the input files beforehand.
  setup.fileSizeLimit = 4096;
  // One job keeps the two files in order, so the failure on big.bmp comes before small.bmp is
  // processed.
  const CliResult result = RunCliIn(setup, dir.path(), {"-j", "1", "big.bmp", "small.bmp"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "quelvan-cli: big.bmp: cannot be written: File too large\n");
  EXPECT_EQ(ReadFile(dir.File("big.bmp")), big);
  EXPECT_EQ(DepthOf(ReadFile(dir.File("small.bmp"))), 4u);
  // Only the two inputs remain, so the failed write left no partial or temporary file beside them.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"big.bmp", "small.bmp"}));
}

TEST(CliTest, ReportThatCannotBeWrittenIsAnError) {
  TempDir dir;
  WriteFile(dir.File("a.bmp"), FourBitCandidate());
  WriteFile(dir.File("b.bmp"), PaletteBmp(1, 8, 2, 2));
  Surroundings setup;
  // Every write to /dev/full fails with ENOSPC, so the very first report line cannot be written.
  setup.outPath = "/dev/full";
  const CliResult result = RunCliIn(setup, dir.path(), {"a.bmp", "b.bmp"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "quelvan-cli: write error: No space left on device\n");
}

// A reader that goes away does not end the run half-way through a file: the
// write fails, and the run stops as for any report that cannot be written.
TEST(CliTest, ReportIntoAClosedPipeIsAnError) {
  TempDir dir;
  WriteFile(dir.File("a.bmp"), FourBitCandidate());
  WriteFile(dir.File("b.bmp"), FourBitCandidate());
  Surroundings setup;
  setup.outToClosedPipe = true;
  // With one job, a.bmp is done before its report line meets the closed pipe.
  const CliResult result = RunCliIn(setup, dir.path(), {"-j", "1", "a.bmp", "b.bmp"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "quelvan-cli: write error: Broken pipe\n");
  EXPECT_EQ(DepthOf(ReadFile(dir.File("a.bmp"))), 4u);
  // a.bmp was rewritten before its line was written, and no temporary file is left in the folder.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.bmp", "b.bmp"}));
}

TEST(CliTest, PreserveKeepsTheTimes) {
  TempDir dir;
  // All three files start with the same chosen times.
  for (const char* name : {"kept.bmp", "fresh.bmp", "source.bmp"}) {
    WriteFile(dir.File(name), FourBitCandidate());
    const timespec times[2] = {{981173106, 5000}, {978350706, 7000}};  // 2001, access then modification
    ASSERT_EQ(utimensat(AT_FDCWD, dir.File(name).c_str(), times, 0), 0);
  }
  // In place with -p, in place without it, and with --preserve into an output folder.
  EXPECT_EQ(RunCli(dir.path(), {"-p", "kept.bmp"}).status, 0);
  EXPECT_EQ(RunCli(dir.path(), {"fresh.bmp"}).status, 0);
  EXPECT_EQ(RunCli(dir.path(), {"--preserve", "-o", "out", "source.bmp"}).status, 0);
  for (const std::string name : {"kept.bmp", "fresh.bmp", "out/source.bmp"}) {
    SCOPED_TRACE(name);
    struct stat status;
    ASSERT_EQ(stat(dir.File(name).c_str(), &status), 0);
    EXPECT_EQ(DepthOf(ReadFile(dir.File(name))), 4u);
    // Only fresh.bmp, written without the option, must end with a modification time other than the
    // chosen one.
    const bool kept = name != "fresh.bmp";
    EXPECT_EQ(status.st_mtim.tv_sec == 978350706 && status.st_mtim.tv_nsec == 7000, kept);
    // The access time is checked only where the times were kept.
    if (kept) {
      EXPECT_EQ(status.st_atim.tv_sec, 981173106);
    }
  }
}

TEST(CliTest, DoubleDashMakesADashedNameAFile) {
  TempDir dir;
  WriteFile(dir.File("-n"), FourBitCandidate());
  // Without --, -n would be read as the short dry-run option, and no file would be named.
  const CliResult result = RunCli(dir.path(), {"--", "-n"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(DepthOf(ReadFile(dir.File("-n"))), 4u);
}

// Paths to one file: named twice, through "./", a hard link and a symbolic
// link. Each is processed in turn, so the first rewrites the file and the
// others find it at its smallest depth, whatever the number of jobs.
TEST(CliTest, OneFileByManyPathsIsProcessedInTurn) {
  // With one job and with four, later paths must see the rewrite done through the first.
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    TempDir dir;
    const Bytes before = FourBitCandidate();
    WriteFile(dir.File("a.bmp"), before);
    // The symbolic link resolves to the same file as a.bmp.
    std::filesystem::create_symlink("a.bmp", dir.File("link.bmp"));
    const CliResult result = RunCli(dir.path(), {"-j", jobs, "a.bmp", "a.bmp", "./a.bmp", "link.bmp"});
    const std::uint64_t newSize = ReadFile(dir.File("a.bmp")).size();
    // After the first rewrite the file is 4-bit, so the later paths report it at 4 bits with the
    // same three colours.
    const std::string kept = ": 4-bit, 3 colours, untouched: already at its smallest depth\n";
    EXPECT_EQ(result.out, RewrittenLine("a.bmp", 24, 4, 3, before.size(), newSize) + "a.bmp" + kept +
                              "./a.bmp" + kept + "link.bmp" + kept +
                              "4 files: 1 rewritten, 3 untouched, 0 failed; " +
                              std::to_string(before.size() - newSize) + " bytes saved\n");
    EXPECT_EQ(result.status, 0);
  }
}

// The same mixed folder processed with one job, two and four: the same
// report, byte for byte, and the same files afterwards.
// Named one by one, or found by -r in three folders (where what is no
// picture is passed over) with one of them named again on its own.
TEST(CliTest, ParallelJobsGiveTheSameReportAndFiles) {
  for (const bool walked : {false, true}) {
    SCOPED_TRACE(walked ? "walked" : "named");
    std::vector<std::pair<std::string, Bytes>> files;
    for (int i = 0; i < 24; ++i) {
      // Walked names are spread over d0, d1 and d2 in turn, while named ones sit at the top of the
      // folder. Numbers start at 10, so every name has two digits and sorts in the order of i.
      const std::string name = (walked ? "d" + std::to_string(i % 3) + "/f" : "f") + std::to_string(10 + i);
      // There are four files of each of six kinds. The named run counts 24 files plus the repeat,
      // 25, with the four .txt files failed. The walk passes over the .txt files and counts 20
      // plus the repeat, 21, with none failed.
      switch (i % 6) {
        case 0: files.emplace_back(name + ".bmp", TrueColourBmp(24, 9 + i, 7, 2 + i)); break;
        case 1: files.emplace_back(name + ".bmp", TrueColourBmp(32, 30, 12, 300 + i)); break;
        case 2: files.emplace_back(name + ".pgm", Graymap(5 + i, 3, 3 + i % 13)); break;
        case 3: files.emplace_back(name + ".bmp", PaletteBmp(8, 20, 10, 100 + i)); break;
        case 4: files.emplace_back(name + ".txt", Bytes{'n', 'o'}); break;
        default: files.emplace_back(name + ".bmp", TrueColourBmp(24, 20, 20, 400)); break;
      }
    }
    std::vector<std::string> args;
    if (walked) {
      args = {"-r", "d0", "d1", "d2"};
    } else {
      for (const auto& [name, bytes] : files) args.push_back(name);
    }
    args.push_back(files[0].first);  // once more, at the end

    std::map<std::string, CliResult> results;
    std::map<std::string, std::vector<Bytes>> contents;
    // Each job count gets a fresh folder with the same files, so reports and contents can be
    // compared across runs.
    for (const std::string jobs : {"1", "2", "4"}) {
      TempDir dir;
      for (const char* folder : {"d0", "d1", "d2"}) std::filesystem::create_directory(dir.File(folder));
      for (const auto& [name, bytes] : files) WriteFile(dir.File(name), bytes);
      std::vector<std::string> withJobs = {"--jobs=" + jobs};
      withJobs.insert(withJobs.end(), args.begin(), args.end());
      results[jobs] = RunCli(dir.path(), withJobs);
      // contents follows the order of files in every run, so the vectors compare file by file.
      for (const auto& [name, bytes] : files) contents[jobs].push_back(ReadFile(dir.File(name)));
    }
    // Only the named run fails, through its four .txt files.
    EXPECT_EQ(results["1"].status, walked ? 0 : 1);
    EXPECT_NE(results["1"].out.find(walked ? "21 files: 12 rewritten, 9 untouched, 0 failed;"
                                           : "25 files: 12 rewritten, 9 untouched, 4 failed;"),
              std::string::npos)
        << results["1"].out;
    for (const std::string jobs : {"2", "4"}) {
      SCOPED_TRACE(jobs);
      EXPECT_EQ(results[jobs].out, results["1"].out);
      EXPECT_EQ(results[jobs].err, results["1"].err);
      EXPECT_EQ(results[jobs].status, results["1"].status);
      EXPECT_TRUE(contents[jobs] == contents["1"]);
    }
  }
}

TEST(CliTest, FolderIsWalkedOnlyWithRecursive) {
  TempDir dir;
  // shots holds pictures at several depths; elsewhere holds a shrinkable picture reachable only
  // through links.
  std::filesystem::create_directories(dir.File("shots/b/deeper"));
  std::filesystem::create_directories(dir.File("elsewhere"));
  const Bytes shrinkable = FourBitCandidate();
  const Bytes kept = PaletteBmp(1, 8, 2, 2);
  WriteFile(dir.File("shots/c.bmp"), kept);
  WriteFile(dir.File("shots/a.bmp"), kept);
  WriteFile(dir.File("shots/b/deeper/d.bmp"), kept);
  WriteFile(dir.File("elsewhere/e.bmp"), shrinkable);
  // Links inside the folder lead nowhere: neither the folder nor the file is
  // visited. They and the pipe are counted as skipped.
  std::filesystem::create_directory_symlink("../elsewhere", dir.File("shots/b/away"));
  std::filesystem::create_symlink("../elsewhere/e.bmp", dir.File("shots/link.bmp"));
  ASSERT_EQ(mkfifo(dir.File("shots/pipe").c_str(), 0600), 0);

  // Without -r a folder is a failed file like any other.
  const CliResult flat = RunCli(dir.path(), {"shots"});
  EXPECT_EQ(flat.err, "quelvan-cli: shots: Is a directory\n");
  EXPECT_EQ(flat.status, 1);

  // The trailing slash must not be doubled in the reported paths, and entries come in path order,
  // a.bmp before c.bmp even though c.bmp was written first.
  const CliResult walked = RunCli(dir.path(), {"-r", "shots/"});
  const std::string line = ": 1-bit, untouched: a 1-bit picture\n";
  // The two links and the pipe are the three skipped; the three 1-bit files are untouched.
  EXPECT_EQ(walked.out, "shots/a.bmp" + line + "shots/b/deeper/d.bmp" + line + "shots/c.bmp" + line +
                            "3 files: 0 rewritten, 3 untouched, 0 failed; 0 bytes saved; 3 skipped\n");
  EXPECT_EQ(walked.err, "");
  EXPECT_EQ(walked.status, 0);
  // The file behind the links keeps its bytes, so the link was not followed.
  EXPECT_EQ(ReadFile(dir.File("elsewhere/e.bmp")), shrinkable);
}

// Inside folders, files that are not pictures by their first bytes and our
// own temporary files are passed over and counted; named, they still fail.
TEST(CliTest, RecursiveRunSkipsWhatIsNoPicture) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("shots/sub"));
  const Bytes kept = PaletteBmp(1, 8, 2, 2);
  WriteFile(dir.File("shots/a.bmp"), kept);
  // It starts with B but not BM, so by its first bytes it is not a picture.
  WriteFile(dir.File("shots/notes.txt"), Bytes{'B', 'N', '\n'});
  WriteFile(dir.File("shots/empty"), Bytes{});
  // A leading dot and a suffix after the picture's name mark this as the program's own temporary
  // file; it is skipped even though it begins with BM.
  WriteFile(dir.File("shots/sub/.a.bmp.Xy3kQ9vT2mLp"), Bytes{'B', 'M', 0, 0});
  WriteFile(dir.File("shots/sub/b.pgm"), Graymap(20, 20, 200));
  // notes.txt, the empty file and the temporary file make the 3 skipped; b.pgm has 200 grey levels
  // and stays at 8 bits.
  const CliResult walked = RunCli(dir.path(), {"-r", "shots"});
  EXPECT_EQ(walked.out,
            "shots/a.bmp: 1-bit, untouched: a 1-bit picture\n"
            "shots/sub/b.pgm: 8-bit, 200 colours, untouched: already at its smallest depth\n"
            "2 files: 0 rewritten, 2 untouched, 0 failed; 0 bytes saved; 3 skipped\n");
  EXPECT_EQ(walked.err, "");
  EXPECT_EQ(walked.status, 0);
  EXPECT_EQ(ReadFile(dir.File("shots/sub/.a.bmp.Xy3kQ9vT2mLp")), (Bytes{'B', 'M', 0, 0}));

  const CliResult named = RunCli(dir.path(), {"shots/notes.txt"});
  EXPECT_EQ(named.err, "quelvan-cli: shots/notes.txt: not a supported picture\n");
  EXPECT_EQ(named.status, 1);
}

TEST(CliTest, NameWithControlCharactersKeepsToOneLine) {
  TempDir dir;
  WriteFile(dir.File("a\nb.bmp"), PaletteBmp(1, 8, 2, 2));
  WriteFile(dir.File("\x1B[31mred"), Bytes{'n', 'o'});
  // A line feed or an escape byte printed raw would split the one-line report or reach the
  // terminal, so both names are shown quoted with $'...' escapes, on standard output and on
  // standard error alike.
  const CliResult result = RunCli(dir.path(), {"a\nb.bmp", "\x1B[31mred"});
  EXPECT_EQ(result.out,
            "'a'$'\\n''b.bmp': 1-bit, untouched: a 1-bit picture\n"
            "2 files: 0 rewritten, 1 untouched, 1 failed; 0 bytes saved\n");
  EXPECT_EQ(result.err, "quelvan-cli: ''$'\\033''[31mred': not a supported picture\n");
}

// --json: one object per line, each parsed back; a name that is not UTF-8
// comes as its bytes.
TEST(CliTest, JsonReportParsesBack) {
  TempDir dir;
  const Bytes shrinkable = FourBitCandidate();
  WriteFile(dir.File("a.bmp"), shrinkable);
  // caf\xE9 is not UTF-8, so its "path" must come as an array of byte values.
  WriteFile(dir.File("caf\xE9.bmp"), PaletteBmp(8, 20, 10, 200));
  WriteFile(dir.File("t\"x\".txt"), Bytes{'n', 'o'});
  const CliResult result = RunCli(dir.path(), {"--json", "a.bmp", "caf\xE9.bmp", "t\"x\".txt", "gone"});
  EXPECT_EQ(result.status, 1);
  // With --json even failures go to standard output as objects, leaving standard error empty.
  EXPECT_EQ(result.err, "");
  std::vector<nlohmann::json> objects;
  std::size_t start = 0;
  // The loop stops at the last line feed; start reaches the output's size only when the last line
  // is complete.
  for (std::size_t end = result.out.find('\n'); end != std::string::npos; end = result.out.find('\n', start)) {
    objects.push_back(nlohmann::json::parse(result.out.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(start, result.out.size()) << "the output ends with a full line";
  ASSERT_EQ(objects.size(), 5u) << result.out;
  const std::uint64_t newSize = ReadFile(dir.File("a.bmp")).size();
  // The whole first object is compared, which also fixes its field names and the nulls for reason,
  // check and output.
  EXPECT_EQ(objects[0], nlohmann::json::parse(R"({"type":"file","path":"a.bmp","outcome":"rewritten",
      "reason":null,"check":null,"old_depth":24,"new_depth":4,"colours":3,"old_size":)" + std::to_string(shrinkable.size()) +
                                              R"(,"new_size":)" + std::to_string(newSize) + R"(,"output":null})"));
  // Each byte of the name becomes a number, the 0xE9 byte as 233.
  EXPECT_EQ(objects[1]["path"], nlohmann::json::parse("[99,97,102,233,46,98,109,112]"));
  EXPECT_EQ(objects[1]["outcome"], "untouched");
  EXPECT_EQ(objects[1]["reason"], "already at its smallest depth");
  EXPECT_EQ(objects[1]["new_depth"], nullptr);
  EXPECT_EQ(objects[2]["path"], "t\"x\".txt");
  EXPECT_EQ(objects[2]["outcome"], "failed");
  EXPECT_EQ(objects[2]["reason"], "not a supported picture");
  EXPECT_EQ(objects[2]["check"], "the first bytes are not BM, P2, P3, P5, P6 or P7 and a line feed");
  // A file that is no picture has no size in the report.
  EXPECT_EQ(objects[2]["old_size"], nullptr);
  // A missing file's reason is the system error text without the program's prefix.
  EXPECT_EQ(objects[3]["reason"], "No such file or directory");
  // The summary counts the four named files; nothing was skipped because nothing was walked.
  EXPECT_EQ(objects[4], nlohmann::json::parse(R"({"type":"summary","files":4,"rewritten":1,"untouched":1,
      "failed":2,"skipped":0,"bytes_saved":)" + std::to_string(shrinkable.size() - newSize) +
                                              R"(,"dry_run":false})"));
}

// Declared here so the test below can use the pixmap defined further down.
Bytes FewColourPixmap();

// Splits out on line feeds and parses each line. It uses EXPECT_EQ because gtest's ASSERT macros
// can only return from functions that return void.
std::vector<nlohmann::json> ParseLines(const std::string& out) {
  std::vector<nlohmann::json> objects;
  std::size_t start = 0;
  for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
    objects.push_back(nlohmann::json::parse(out.substr(start, end - start)));
    start = end + 1;
  }
  EXPECT_EQ(start, out.size()) << "the output ends with a full line";
  return objects;
}

// Reasons that name a path, for names no JSON string can hold as they are:
// each line parses back, paths come as "path" does, and the names inside
// the reasons are escaped as the text report escapes them.
TEST(CliTest, JsonReasonsNamingAwkwardPathsNeverEndTheRun) {
  TempDir dir;
  const std::vector<std::string> names = {"b\xFF.bmp", "l\nf.bmp", "q\"u'o.bmp", "back\\slash.bmp",
                                          "c\x01\x1B\x7F.bmp"};
  std::vector<std::string> args = {"--json", "-o", "out"};
  for (const std::string& name : names) {
    WriteFile(dir.File(name), FourBitCandidate());
    args.push_back(name);
  }
  // UTF-8 paths come as strings and all others as arrays of byte values, the rule "path" follows.
  const auto pathValue = [](const std::string& path) {
    if (IsUtf8(path)) return nlohmann::json(path);
    nlohmann::json bytes = nlohmann::json::array();
    for (const char c : path) bytes.push_back(static_cast<unsigned char>(c));
    return bytes;
  };

  // On the first run every output is new, so all five are written and the status is 0.
  const CliResult first = RunCli(dir.path(), args);
  EXPECT_EQ(first.status, 0) << first.err;
  std::vector<nlohmann::json> lines = ParseLines(first.out);
  ASSERT_EQ(lines.size(), names.size() + 1) << first.out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(lines[i]["path"], pathValue(names[i])) << i;
    // Output paths follow the same rule as source paths.
    EXPECT_EQ(lines[i]["output"], pathValue("out/" + names[i])) << i;
  }
  // Fixed numbers for the first name check pathValue itself.
  EXPECT_EQ(lines[0]["output"], nlohmann::json::parse("[111,117,116,47,98,255,46,98,109,112]"));

  // Again: every output exists now. A pixmap landing on the name of the
  // first, and an output that is the source itself, name paths too.
  WriteFile(dir.File("b\xFF.ppm"), FewColourPixmap());
  // b\xFF.ppm comes after b\xFF.bmp and would land on out/b\xFF.bmp as well.
  args.push_back("b\xFF.ppm");
  const CliResult second = RunCli(dir.path(), args);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "");
  lines = ParseLines(second.out);
  ASSERT_EQ(lines.size(), names.size() + 2) << second.out;
  // A name with a bad byte or a control character is quoted inside a reason just as in the text
  // report, while quotes and backslashes alone leave a name bare inside the JSON string.
  EXPECT_EQ(lines[0]["reason"], "'out/b'$'\\377''.bmp' exists; --force replaces it");
  EXPECT_EQ(lines[1]["reason"], "'out/l'$'\\n''f.bmp' exists; --force replaces it");
  EXPECT_EQ(lines[2]["reason"], "out/q\"u'o.bmp exists; --force replaces it");
  EXPECT_EQ(lines[3]["reason"], "out/back\\slash.bmp exists; --force replaces it");
  EXPECT_EQ(lines[4]["reason"], "'out/c'$'\\001\\033\\177''.bmp' exists; --force replaces it");
  EXPECT_EQ(lines[5]["path"], nlohmann::json::parse("[98,255,46,112,112,109]"));
  EXPECT_EQ(lines[5]["reason"], "'out/b'$'\\377''.bmp' is also the output of 'b'$'\\377''.bmp'");
  // Five refused outputs and the duplicate make six failures.
  EXPECT_EQ(lines[6]["failed"], names.size() + 1);

  // With -o . each output path is the source path itself, and --force does not override that.
  args = {"--json", "--force", "-o", "."};
  args.insert(args.end(), names.begin(), names.end());
  const CliResult itself = RunCli(dir.path(), args);
  EXPECT_EQ(itself.status, 1);
  lines = ParseLines(itself.out);
  ASSERT_EQ(lines.size(), names.size() + 1) << itself.out;
  EXPECT_EQ(lines[0]["reason"], "its output 'b'$'\\377''.bmp' is the file itself");
  EXPECT_EQ(lines[1]["reason"], "its output 'l'$'\\n''f.bmp' is the file itself");
  // None of the sources changed in any of the three runs.
  for (const std::string& name : names) EXPECT_EQ(ReadFile(dir.File(name)), FourBitCandidate()) << name;
}

// A text that is no UTF-8 where none was expected (an exception's message)
// still gives a line that parses, its bad bytes replaced.
TEST(JsonReportTest, StrayBytesInAReasonAreReplacedNotThrown) {
  FileReport report;
  report.refusal = "bad \xFF\xC0 text";
  report.output = "out/\xFE.bmp";
  std::string line;
  // The output path holds a bad byte too, and building the line must not throw for either.
  ASSERT_NO_THROW(line = DescribeFileJson("a\xFF.bmp", report));
  const nlohmann::json object = nlohmann::json::parse(line);
  // Each stray byte becomes U+FFFD, encoded EF BF BD, instead of raising an error.
  EXPECT_EQ(object["reason"], "bad \xEF\xBF\xBD\xEF\xBF\xBD text");
  EXPECT_EQ(object["path"], nlohmann::json::parse("[97,255,46,98,109,112]"));
  // A refusal alone makes the outcome "failed".
  EXPECT_EQ(object["outcome"], "failed");
}

// The bytes the library writes in place for a picture: what a new file in
// an output folder must hold.
Bytes RewrittenBytes(const Bytes& picture) {
  TempDir scratch;
  WriteFile(scratch.File("p"), picture);
  OptimizeFile(scratch.File("p").c_str());
  return ReadFile(scratch.File("p"));
}

Bytes FewColourPixmap() {
  Bytes samples;
  // 30 by 20 pixels cycle through five colours; each pixel is stored as three bytes, taken from
  // the high, middle and low parts of Distinct's value.
  for (int i = 0; i < 30 * 20; ++i) {
    const std::uint32_t rgb = Distinct(i % 5);
    samples.insert(samples.end(), {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb)});
  }
  return BuildPnm("P6\n30 20\n255\n", samples);
}

TEST(OutputDirTest, NewFilesLandBesideKeptOriginals) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("shots/sub/empty"));
  // Seven pictures and a text file, some at the top and some under shots.
  const std::map<std::string, Bytes> sources = {
      {"a.bmp", FourBitCandidate()},
      {"scan.pgm", Graymap(40, 40, 10)},
      {"one.bmp", PaletteBmp(1, 8, 2, 2)},
      {"shots/x.ppm", FewColourPixmap()},
      {"shots/sub/y.bmp", TrueColourBmp(24, 30, 10, 2)},
      {"shots/sub/kept.bmp", PaletteBmp(8, 20, 10, 200)},
      {"shots/sub/empty/z.bmp", PaletteBmp(1, 8, 2, 2)},
      {"shots/notes.txt", Bytes{'n', 'o'}},
  };
  for (const auto& [name, bytes] : sources) WriteFile(dir.File(name), bytes);
  // -r walks shots while the top-level files are named. Outputs of walked files keep their path
  // below the folder walked, outputs of named files go to the top of out, and each gets a .bmp
  // name.
  const CliResult result = RunCli(dir.path(), {"-o", "out", "-r", "a.bmp", "scan.pgm", "one.bmp", "shots"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // Every source, rewritten or not, keeps its bytes; only out receives new files.
  for (const auto& [name, bytes] : sources) EXPECT_EQ(ReadFile(dir.File(name)), bytes) << name;
  // Untouched files write nothing, so sub/empty never appears in out, and sub appears only because
  // y.bmp was written there.
  EXPECT_EQ(Tree(dir.File("out")),
            (std::vector<std::string>{"a.bmp", "scan.bmp", "sub", "sub/y.bmp", "x.bmp"}));
  const std::map<std::string, std::string> landed = {
      {"a.bmp", "a.bmp"}, {"scan.bmp", "scan.pgm"}, {"x.bmp", "shots/x.ppm"}, {"sub/y.bmp", "shots/sub/y.bmp"}};
  std::uint64_t saved = 0;
  for (const auto& [output, source] : landed) {
    const Bytes written = ReadFile(dir.File("out/" + output));
    EXPECT_EQ(written, RewrittenBytes(sources.at(source))) << output;
    // Savings are summed over the written files, each expected to be smaller than its source.
    saved += sources.at(source).size() - written.size();
    EXPECT_NE(result.out.find(", written to out/" + output + "\n"), std::string::npos) << output;
  }
  EXPECT_NE(result.out.find("one.bmp: 1-bit, untouched: a 1-bit picture\n"), std::string::npos);
  // a, scan, one, x, y, kept and z make 7 files; notes.txt is the one skipped.
  EXPECT_NE(result.out.find("7 files: 4 rewritten, 3 untouched, 0 failed; " + std::to_string(saved) +
                            " bytes saved; 1 skipped\n"),
            std::string::npos)
      << result.out;
}

TEST(OutputDirTest, ExistingOutputIsReplacedOnlyWithForce) {
  TempDir dir;
  const Bytes source = FourBitCandidate();
  const Bytes other = {'o', 'l', 'd'};
  WriteFile(dir.File("a.bmp"), source);
  std::filesystem::create_directory(dir.File("out"));
  WriteFile(dir.File("out/a.bmp"), other);

  const CliResult refused = RunCli(dir.path(), {"-o", "out", "a.bmp"});
  // Without --force an existing output makes the file fail, and the output stays as it was.
  EXPECT_EQ(refused.err, "quelvan-cli: a.bmp: out/a.bmp exists; --force replaces it\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(ReadFile(dir.File("out/a.bmp")), other);

  const CliResult forced = RunCli(dir.path(), {"-o", "out", "--force", "a.bmp"});
  EXPECT_EQ(forced.err, "");
  EXPECT_EQ(forced.status, 0);
  // --force replaces it with the library's bytes; the source is never changed.
  EXPECT_EQ(ReadFile(dir.File("out/a.bmp")), RewrittenBytes(source));
  EXPECT_EQ(ReadFile(dir.File("a.bmp")), source);
}

TEST(OutputDirTest, SecondFileForTheSameOutputIsAnError) {
  TempDir dir;
  const Bytes pixmap = FewColourPixmap();
  WriteFile(dir.File("a.ppm"), pixmap);
  WriteFile(dir.File("a.pgm"), Graymap(40, 40, 10));
  // --json is only a second variant; in neither may the second file overwrite the first.
  for (const char* force : {"--json", "--force"}) {
    SCOPED_TRACE(force);
    // out is removed so each variant starts without outputs.
    std::filesystem::remove_all(dir.File("out"));
    const CliResult result = RunCli(dir.path(), {force, "-o", "out", "a.ppm", "a.pgm"});
    EXPECT_EQ(result.status, 1);
    // The first argument claims out/a.bmp, so it holds the pixmap's rewrite.
    EXPECT_EQ(ReadFile(dir.File("out/a.bmp")), RewrittenBytes(pixmap));
    EXPECT_EQ(ReadFile(dir.File("a.pgm")), Graymap(40, 40, 10));
    const std::string error = "out/a.bmp is also the output of a.ppm";
    if (std::string(force) == "--force") {
      EXPECT_EQ(result.err, "quelvan-cli: a.pgm: " + error + "\n");
    } else {
      EXPECT_NE(result.out.find(R"("outcome":"failed","reason":")" + error + "\""), std::string::npos)
          << result.out;
      EXPECT_NE(result.out.find(R"("output":"out/a.bmp")"), std::string::npos) << result.out;
    }
  }
}

// The output folder inside the tree walked: what a run wrote is never an
// input, in that run or the next.
TEST(OutputDirTest, OutputFolderInsideTheTreeIsNotWalked) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("shots"));
  const Bytes source = FourBitCandidate();
  WriteFile(dir.File("shots/a.bmp"), source);
  // The first run writes shots/small/a.bmp inside the tree it walks.
  const CliResult first = RunCli(dir.path(), {"-r", "-o", "shots/small", "shots"});
  EXPECT_EQ(first.status, 0) << first.err;
  // The trailing slash spells the folder differently, yet the walk still passes over shots/small.
  // Only shots/a.bmp is counted, and it fails on its existing output.
  const CliResult second = RunCli(dir.path(), {"-r", "-o", "shots/small/", "shots"});
  EXPECT_EQ(second.out, "1 file: 0 rewritten, 0 untouched, 1 failed; 0 bytes saved\n");
  EXPECT_EQ(second.err, "quelvan-cli: shots/a.bmp: shots/small/a.bmp exists; --force replaces it\n");
  EXPECT_EQ(Tree(dir.File("shots")), (std::vector<std::string>{"a.bmp", "small", "small/a.bmp"}));
  EXPECT_EQ(ReadFile(dir.File("shots/small/a.bmp")), RewrittenBytes(source));
}

// A symbolic link inside the output folder, for a folder or for the output
// itself, is never followed, with or without --force: nothing is written
// through it, and the file is an error that names the link.
TEST(OutputDirTest, SymbolicLinkInTheOutputFolderIsNeverFollowed) {
  TempDir dir;
  for (const char* folder : {"src/sub", "out", "outside"}) std::filesystem::create_directories(dir.File(folder));
  const Bytes source = FourBitCandidate();
  WriteFile(dir.File("src/sub/b.bmp"), source);
  WriteFile(dir.File("src/a.bmp"), source);
  // Both links point into outside, which must stay empty.
  ASSERT_EQ(symlink("../outside", dir.File("out/sub").c_str()), 0);
  ASSERT_EQ(symlink("../outside/a.bmp", dir.File("out/a.bmp").c_str()), 0);
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    std::vector<std::string> args = {"-r", "-o", "out", "src"};
    if (force) args.push_back("--force");
    const CliResult result = RunCli(dir.path(), args);
    // Both files fail, in path order, whether or not --force is given.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "quelvan-cli: src/a.bmp: out/a.bmp is a symbolic link\n"
              "quelvan-cli: src/sub/b.bmp: out/sub is a symbolic link\n");
    EXPECT_EQ(Tree(dir.File("outside")), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("out/a.bmp")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("out/sub")));
    EXPECT_EQ(ReadFile(dir.File("src/sub/b.bmp")), source);
  }
}

// The output folder and the folders made above it go again when nothing
// was written into them; a folder that was there stays.
TEST(OutputDirTest, OutputFolderLeftEmptyGoesAgain) {
  TempDir dir;
  WriteFile(dir.File("one.bmp"), PaletteBmp(1, 8, 2, 2));
  std::filesystem::create_directory(dir.File("kept"));
  // made/deeper creates two folders; kept/deeper creates one inside a folder that was already
  // there. gone.bmp makes the status 1, and one.bmp writes nothing.
  for (const char* output : {"made/deeper", "kept/deeper"}) {
    const CliResult result = RunCli(dir.path(), {"-o", output, "one.bmp", "gone.bmp"});
    EXPECT_EQ(result.status, 1) << output;
  }
  // Only kept survives, empty, beside the input.
  EXPECT_EQ(Tree(dir.path()), (std::vector<std::string>{"kept", "one.bmp"}));
}

TEST(OutputDirTest, DryRunMakesNothing) {
  TempDir dir;
  const Bytes source = FourBitCandidate();
  WriteFile(dir.File("a.bmp"), source);
  // -n is the dry run; out/deeper is named but must not be made.
  const CliResult result = RunCli(dir.path(), {"-n", "-o", "out/deeper", "a.bmp"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(", would be written to out/deeper/a.bmp\n"), std::string::npos) << result.out;
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.bmp"});
  EXPECT_EQ(ReadFile(dir.File("a.bmp")), source);
}

// An output folder that cannot be had ends the run before any file.
TEST(OutputDirTest, OutputFolderThatCannotBeMadeEndsTheRun) {
  TempDir dir;
  WriteFile(dir.File("a.bmp"), FourBitCandidate());
  WriteFile(dir.File("file"), Bytes{'x'});
  // A regular file in the way ends the run before any file, in a dry run too, and leaves standard
  // output empty, with no summary.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-o", "file"}, "file: Not a directory"},
      {{"-n", "-o", "file"}, "file: Not a directory"},
      {{"-o", "file/out"}, "file/out: Not a directory"},
  };
  for (const auto& [options, error] : cases) {
    SCOPED_TRACE(error);
    std::vector<std::string> args = options;
    args.push_back("a.bmp");
    const CliResult result = RunCli(dir.path(), args);
    EXPECT_EQ(result.err, "quelvan-cli: " + error + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
  }
  // a.bmp is unchanged and no folder was left behind.
  EXPECT_EQ(ReadFile(dir.File("a.bmp")), FourBitCandidate());
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.bmp", "file"}));
}

TEST(CliTest, SpecialFileNamedDirectlyIsRefused) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  const CliResult result = RunCli(dir.path(), {"pipe"});
  // A pipe named on the command line fails, whereas one met inside a walked folder is only
  // skipped.
  EXPECT_EQ(result.err, "quelvan-cli: pipe: not a regular file\n");
  EXPECT_EQ(result.status, 1);
}

// Wrong command lines: status 2, the reason, then the usage, and no file touched.

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;
};

class UsageErrorTest : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrorTest, ExitsWithTwoAndUsage) {
  TempDir dir;
  const Bytes before = FourBitCandidate();
  WriteFile(dir.File("a.bmp"), before);
  // Each case's arguments are used alone; a.bmp is named in only some cases and must stay
  // unchanged in all of them.
  std::vector<std::string> args = GetParam().args;
  const CliResult result = RunCli(dir.path(), args);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  // The reason comes first, then two lines pointing to the usage and to --help.
  EXPECT_EQ(result.err, "quelvan-cli: " + GetParam().error +
                            "\nUsage: quelvan-cli [-nrpqv] [-j N] [-o DIR] FILE...\n"
                            "Try 'quelvan-cli --help' for more information.\n");
  EXPECT_EQ(ReadFile(dir.File("a.bmp")), before);
}

// The number of jobs must be a plain number from 1 to 256, whether it follows a space, is attached
// as in -j257, or follows '='. A value given to a flag, an empty folder name and --force without
// an output folder are errors too, and -- does not count as a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrorTest,
    testing::Values(UsageCase{"NoFile", {}, "no files given"},
                    UsageCase{"OnlyOptions", {"-n", "-j", "2", "--"}, "no files given"},
                    UsageCase{"UnknownShort", {"-nx", "a.bmp"}, "unknown option '-x'"},
                    UsageCase{"UnknownLong", {"a.bmp", "--forced"}, "unknown option '--forced'"},
                    UsageCase{"ForceWithoutOutput", {"--force", "a.bmp"}, "option '--force' needs '--output-dir'"},
                    UsageCase{"OutputMissing", {"a.bmp", "-o"}, "option '-o' needs a folder"},
                    UsageCase{"OutputEmpty", {"--output-dir=", "a.bmp"}, "option '--output-dir' needs a folder"},
                    UsageCase{"FlagWithValue", {"--quiet=yes", "a.bmp"}, "option '--quiet' takes no value"},
                    UsageCase{"JobsZero", {"-j", "0", "a.bmp"}, "invalid number of jobs '0' (1 to 256)"},
                    UsageCase{"JobsTooMany", {"-j257", "a.bmp"}, "invalid number of jobs '257' (1 to 256)"},
                    UsageCase{"JobsNegative", {"--jobs=-2", "a.bmp"}, "invalid number of jobs '-2' (1 to 256)"},
                    UsageCase{"JobsNotANumber", {"--jobs", "2x", "a.bmp"}, "invalid number of jobs '2x' (1 to 256)"},
                    UsageCase{"JobsMissing", {"a.bmp", "-j"}, "option '-j' needs a number"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST(CliTest, HelpAndVersionStopBeforeAnyFile) {
  TempDir dir;
  const Bytes before = FourBitCandidate();
  WriteFile(dir.File("a.bmp"), before);
  // --version placed after a file still stops before that file.
  const CliResult version = RunCli(dir.path(), {"a.bmp", "--version"});
  EXPECT_EQ(version.out, "quelvan-cli 1.05\n");
  EXPECT_EQ(version.status, 0);
  // --help stops before later options, so --bogus raises no error.
  const CliResult help = RunCli(dir.path(), {"--help", "a.bmp", "--bogus"});
  // rfind from position 0 checks that the help text begins with this line.
  EXPECT_EQ(help.out.rfind("Usage: quelvan-cli [OPTIONS] FILE...\n", 0), 0u) << help.out;
  for (const char* option : {"--dry-run", "--recursive", "--jobs N", "--quiet", "--version", "--output-dir DIR",
                             "--force", "--preserve", "--only-smaller", "--json", "--verbose"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(ReadFile(dir.File("a.bmp")), before);
}

// Standard error on a terminal: the bar appears for more than one file and
// is erased at the end; standard output carries the report alone.
std::string RunOnTerminal(const std::string& folder, const std::vector<std::string>& args, std::string* out) {
  int master = -1;
  int slave = -1;
  winsize size{};
  // The pseudo-terminal reports 60 columns and 24 rows to the program.
  size.ws_col = 60;
  size.ws_row = 24;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return "";
  }
  TempDir capture;
  const std::string outPath = capture.File("out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // This open is queued before StartCli's chdir, so outPath is resolved from the runner's own
  // folder.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Only descriptor 2 is on the terminal; the child drops its own copies of both pseudo-terminal
  // ends.
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, slave);
  posix_spawn_file_actions_addclose(&actions, master);
  const pid_t pid = StartCli(folder, args, &actions);
  std::string terminal;
  if (pid != 0) {
    // The slave stays open here until the program has exited, so that what it
    // wrote is still there to read.
    char buffer[4096];
    bool exited = false;
    for (;;) {
      pollfd ready{master, POLLIN, 0};
      // While the program runs, poll waits up to 20 ms per pass. After waitpid sees it exit, a
      // zero timeout drains what is left, and the first pass that finds nothing to read ends the
      // loop.
      if (poll(&ready, 1, exited ? 0 : 20) > 0 && (ready.revents & POLLIN)) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
          terminal.append(buffer, std::size_t(got));
          continue;
        }
      }
      if (exited) break;
      exited = waitpid(pid, nullptr, WNOHANG) == pid;
    }
  }
  close(slave);
  close(master);
  *out = AsText(ReadFile(outPath));
  return terminal;
}

TEST(CliTest, ProgressBarOnlyOnATerminalAndForSeveralFiles) {
  TempDir dir;
  WriteFile(dir.File("one.bmp"), PaletteBmp(1, 8, 2, 2));
  WriteFile(dir.File("two.bmp"), PaletteBmp(1, 8, 2, 2));
  std::string out;
  const std::string several = RunOnTerminal(dir.path(), {"one.bmp", "two.bmp"}, &out);
  // The first frame is drawn before any file is done; how many follow depends on timing.
  EXPECT_EQ(several.find("\r["), 0u) << several;
  // The frame for 0 of 2 files names the first file and ends with the erase-to-end-of-line
  // sequence.
  EXPECT_NE(several.find("] 0/2 one.bmp\033[K"), std::string::npos) << several;
  ASSERT_GE(several.size(), 4u);
  EXPECT_EQ(several.substr(several.size() - 4), "\r\033[K") << "the bar is erased at the end";
  EXPECT_EQ(out,
            "one.bmp: 1-bit, untouched: a 1-bit picture\n"
            "two.bmp: 1-bit, untouched: a 1-bit picture\n"
            "2 files: 0 rewritten, 2 untouched, 0 failed; 0 bytes saved\n");

  // One file, or -q with two, draws no bar at all.
  EXPECT_EQ(RunOnTerminal(dir.path(), {"one.bmp"}, &out), "");
  EXPECT_EQ(RunOnTerminal(dir.path(), {"-q", "one.bmp", "two.bmp"}, &out), "");
}

TEST(ProgressTest, FitsTheWidthAndKeepsTheEndOfALongName) {
  const std::string name = "very/long/folder/name/with/\xC3\xA9t\xC3\xA9/shot-0001.bmp";
  for (int columns : {20, 40, 60, 200}) {
    SCOPED_TRACE(columns);
    const std::string line = RenderProgress(3, 12, name, columns);
    std::size_t characters = 0;
    // Continuation bytes have the form 10xxxxxx, so counting every other byte counts characters:
    // the two bytes of é count once.
    for (unsigned char c : line) characters += (c & 0xC0) != 0x80;
    // One column is always left unused.
    EXPECT_LE(characters, std::size_t(columns - 1));
    // The done count is padded to the width of the total, so 3 of 12 shows as " 3/12".
    EXPECT_NE(line.find("]  3/12"), std::string::npos) << line;
    // From 40 columns up, the end of the name must survive, with "..." where it was cut.
    if (columns >= 40) {
      EXPECT_NE(line.find("shot-0001.bmp"), std::string::npos) << line;
      // Cut between characters, never inside one.
      const std::size_t dots = line.find("...");
      if (dots != std::string::npos) {
        EXPECT_NE(line[dots + 3] & 0xC0, 0x80);
      }
    }
  }
  // Rendering with an empty name gives the length of everything before the name, so the rest is
  // the name alone, with the escape byte shown as '?'.
  EXPECT_EQ(RenderProgress(1, 2, "a\x1B[2Jb", 80).substr(RenderProgress(1, 2, "", 80).size()), "a?[2Jb");
}

// Lines for outcomes that a run on a fixed file cannot bring about at will.
struct LineCase {
  const char* name;
  OptimizeOutcome outcome;
  // An empty output means the file was handled in place.
  std::string output;
  ReportLine line;
};

// Fills only the fields a report line reads; systemError defaults to 0.
OptimizeOutcome Outcome(OptimizeResult result, UntouchedReason reason, int depth, int colours, int error = 0) {
  OptimizeOutcome outcome;
  outcome.result = result;
  outcome.untouchedReason = reason;
  outcome.sourceDepth = depth;
  outcome.colors = colours;
  outcome.systemError = error;
  return outcome;
}

class ReportLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ReportLineTest, SaysWhatHappened) {
  FileReport report;
  report.outcome = GetParam().outcome;
  report.output = GetParam().output;
  // Only the file name and the report go in.
  const ReportLine line = DescribeFile("a.bmp", report, false);
  EXPECT_EQ(line.text, GetParam().line.text);
  EXPECT_EQ(line.isError, GetParam().line.isError);
}

// NoPixels shows no colour count. EEXIST with an output path becomes the --force hint, while in
// place it is only the system error text.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReportLineTest,
    testing::Values(
        LineCase{"NoPixels", Outcome(OptimizeResult::Untouched, UntouchedReason::NoPixels, 24, 0), "",
                 {false, "a.bmp: 24-bit, untouched: no pixels"}},
        LineCase{"WouldNotBeSmaller", Outcome(OptimizeResult::Untouched, UntouchedReason::WouldNotBeSmaller, 8, 12),
                 "", {false, "a.bmp: 8-bit, 12 colours, untouched: would not be smaller"}},
        LineCase{"Changed", Outcome(OptimizeResult::Changed, UntouchedReason::None, 24, 3), "",
                 {true, "a.bmp: changed while being optimised; left as it is"}},
        LineCase{"OutputExists", Outcome(OptimizeResult::WriteFailed, UntouchedReason::None, 24, 3, EEXIST),
                 "out/a.bmp", {true, "a.bmp: out/a.bmp exists; --force replaces it"}},
        LineCase{"InPlaceExists", Outcome(OptimizeResult::WriteFailed, UntouchedReason::None, 24, 3, EEXIST), "",
                 {true, "a.bmp: cannot be written: File exists"}}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

struct EscapeCase {
  const char* name;
  std::string path;
  std::string shown;
};

class EscapeNameTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeNameTest, QuotesOnlyNamesWithControlCharactersOrBytesNotUtf8) {
  EXPECT_EQ(EscapeName(GetParam().path), GetParam().shown);
}

// Plain and UTF-8 names pass unchanged, spaces and quotes included. Any other name is split into
// single-quoted runs and $'...' pieces, with \n, \t and \r by name and other bytes in octal (0xE9
// as \351). Overlong forms, surrogates, values past U+10FFFF, cut-off sequences and stray
// continuation bytes all count as not UTF-8, and a quote inside becomes '\''.
INSTANTIATE_TEST_SUITE_P(
    Names, EscapeNameTest,
    testing::Values(EscapeCase{"Plain", "shots/a b's.bmp", "shots/a b's.bmp"},
                    EscapeCase{"Utf8", "caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80.bmp",
                               "caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80.bmp"},
                    EscapeCase{"NotUtf8", "caf\xE9.bmp", "'caf'$'\\351''.bmp'"},
                    EscapeCase{"Overlong", "\xC0\xAFx", "''$'\\300\\257''x'"},
                    EscapeCase{"Surrogate", "\xED\xA0\x80", "''$'\\355\\240\\200'"},
                    EscapeCase{"PastU10FFFF", "\xF4\x90\x80\x80", "''$'\\364\\220\\200\\200'"},
                    EscapeCase{"CutShortAtTheEnd", "a\xE2\x82", "'a'$'\\342\\202'"},
                    EscapeCase{"StrayContinuation", "\x80\xC3\xA9", "''$'\\200''\xC3\xA9'"},
                    EscapeCase{"LineFeed", "a\nb.bmp", "'a'$'\\n''b.bmp'"},
                    EscapeCase{"LeadingTab", "\tx", "''$'\\t''x'"},
                    EscapeCase{"EscapeSequence", "\x1B[2J", "''$'\\033''[2J'"},
                    EscapeCase{"TwoInARowAtTheEnd", "a\r\x7F", "'a'$'\\r\\177'"},
                    EscapeCase{"QuoteBesideControl", "it's\x01", "'it'\\''s'$'\\001'"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// The job queue, with a task that records what runs at the same time.

FileEntry Entry(const std::string& path, std::uint64_t inode) {
  // Only path, identified and inode are set; entries with the same inode stand for one file.
  FileEntry entry;
  entry.path = path;
  entry.identified = true;
  entry.inode = inode;
  return entry;
}

TEST(RunFilesTest, SameFileNeverTwiceAtOnceAndReportsStayInOrder) {
  std::vector<FileEntry> files;
  // i % 7 spreads 60 entries over seven inodes, so f0, f7, f14 and so on name one file.
  for (int i = 0; i < 60; ++i) files.push_back(Entry("f" + std::to_string(i), std::uint64_t(i % 7)));
  // A final entry that is not identified and carries a refusal.
  files.push_back(Entry("refused", 0));
  files.back().identified = false;
  files.back().refusal = "no";

  std::mutex mutex;
  std::map<std::uint64_t, int> running;
  std::map<std::uint64_t, std::vector<std::size_t>> startOrder;
  int runningNow = 0;
  int mostAtOnce = 0;
  bool overlap = false;
  const FileTask task = [&](const FileEntry& entry) {
    // Names are "f" followed by a number, so substr(1) recovers the index: "f12" gives 12. The
    // refused entry never gets here.
    const std::size_t index = std::size_t(std::stoul(entry.path.substr(1)));
    {
      std::lock_guard lock(mutex);
      // A count above one for an inode means two entries of one file ran together.
      overlap = overlap || ++running[entry.inode] > 1;
      startOrder[entry.inode].push_back(index);
      mostAtOnce = std::max(mostAtOnce, ++runningNow);
    }
    // The sleep keeps each task running long enough for overlaps to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard lock(mutex);
      --running[entry.inode];
      --runningNow;
    }
    FileReport report;
    // The index travels back in colors, so the callback can check that each report belongs to its
    // file.
    report.outcome.colors = std::int32_t(index);
    return report;
  };
  std::vector<std::size_t> reported;
  std::size_t lastDone = 0;
  RunCallbacks callbacks;
  callbacks.reported = [&](std::size_t index, const FileReport& report) {
    reported.push_back(index);
    // Index 60 is the refused entry, which carries no index in colors.
    if (index < 60) {
      EXPECT_EQ(report.outcome.colors, std::int32_t(index));
    }
  };
  callbacks.progressed = [&](std::size_t done, std::size_t total, const std::string&) {
    // Progress never goes back, and the total always counts every entry.
    EXPECT_GE(done, lastDone);
    EXPECT_EQ(total, files.size());
    lastDone = done;
  };
  const FileTask skipRefused = [&](const FileEntry& entry) {
    FileReport refused;
    refused.refusal = entry.refusal;
    // The refused entry gets a report holding only its refusal, without running task.
    return entry.refusal.empty() ? task(entry) : refused;
  };
  RunFiles(files, 5, skipRefused, callbacks);

  EXPECT_FALSE(overlap);
  EXPECT_LE(mostAtOnce, 5);
  EXPECT_EQ(lastDone, files.size());
  std::vector<std::size_t> expected(files.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(reported, expected);
  // Entries of one file must have started in list order.
  for (const auto& [inode, order] : startOrder) EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << inode;
}

TEST(RunFilesTest, OutOfMemoryFailsThatFileAndTheRunGoesOn) {
  TempDir dir;
  std::vector<std::string> paths;
  for (const char* name : {"a", "b", "c"}) {
    // Each file holds one byte; the injected optimize never reads them.
    WriteFile(dir.File(name), Bytes{1});
    paths.push_back(dir.File(name));
  }
  const std::vector<FileEntry> files = ExpandFiles(paths, false);
  const OptimizeFunction optimize = [&](const char* path) {
    // paths[1] is a std::string, so == compares the characters of the path.
    if (path == paths[1]) throw std::bad_alloc();
    OptimizeOutcome outcome;
    outcome.result = OptimizeResult::Untouched;
    outcome.untouchedReason = UntouchedReason::OneBit;
    return outcome;
  };
  std::vector<ReportLine> lines;
  RunTally tally;
  RunCallbacks callbacks;
  callbacks.reported = [&](std::size_t index, const FileReport& report) {
    lines.push_back(DescribeFile(files[index].path, report, false));
    tally.Add(report);
  };
  // ProcessFile stands between the queue and the optimize function and turns the bad_alloc into a
  // failed report for that file alone.
  RunFiles(files, 2, [&](const FileEntry& entry) { return ProcessFile(entry, optimize); }, callbacks);

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].isError);
  EXPECT_TRUE(lines[1].isError);
  // The text is the path followed by "out of memory"; the other two files stay untouched.
  EXPECT_EQ(lines[1].text, paths[1] + ": out of memory");
  EXPECT_FALSE(lines[2].isError);
  EXPECT_EQ(DescribeTally(tally, false), "3 files: 0 rewritten, 2 untouched, 1 failed; 0 bytes saved");
  // One failure is enough for exit status 1.
  EXPECT_EQ(ExitStatus(tally), 1);
}

// The walk and the output naming take every format of the table: text
// pixmaps and PAM files are found by their first bytes and land as .bmp,
// while "P7 332" thumbnails are no PAM and are passed over.
TEST(OutputDirTest, EveryFormatIsWalkedAndNamed) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("shots"));
  // A text pixmap, 4 by 2, whose pixels alternate between white and black.
  std::string plain = "P3 4 2 255\n";
  for (int i = 0; i < 8; ++i) plain += i % 2 ? "0 0 0\n" : "255 255 255\n";
  // A PAM graymap, found by its header even though its file name has no extension.
  Bytes pam = BuildPnm("P7\nWIDTH 4\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n",
                       {0, 9, 0, 9, 9, 0, 9, 0});
  WriteFile(dir.File("shots/plain.ppm"), Bytes(plain.begin(), plain.end()));
  WriteFile(dir.File("shots/grey"), pam);
  // "P7 332" followed by a further header line: the test expects this to be skipped, not read as a
  // PAM.
  WriteFile(dir.File("shots/thumb.p7"), BuildPnm("P7 332\n4 2 255\n", Bytes(8, 0)));
  const CliResult result = RunCli(dir.path(), {"-o", "out", "-r", "shots"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // Only the two recognised files land in out, each with a .bmp name.
  EXPECT_EQ(Tree(dir.File("out")), (std::vector<std::string>{"grey.bmp", "plain.bmp"}));
  EXPECT_EQ(ReadFile(dir.File("shots/grey")), pam);
  EXPECT_NE(result.out.find("2 files: 2 rewritten, 0 untouched, 0 failed;"), std::string::npos) << result.out;
  // The thumbnail is the one skipped.
  EXPECT_NE(result.out.find("; 1 skipped\n"), std::string::npos) << result.out;
}

}  // namespace
