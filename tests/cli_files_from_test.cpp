// quelvan-cli --files-from: names read from a list, by the built program.
// Most checks run the same files twice, once named in a list and once on
// the command line, and compare everything the two runs leave: the report,
// the errors, the exit status and every byte of every file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/TestFiles.h"

extern char** environ;

namespace {

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

CliResult RunCli(const std::string& folder, std::vector<std::string> args, const std::string& stdinPath = "/dev/null") {
  args.insert(args.begin(), QUELVAN_CLI_PATH);
  return RunProgram(folder, args, stdinPath);
}

// Runs a shell command line in folder; "$1" in it is the program.
CliResult RunShell(const std::string& folder, const std::string& command) {
  return RunProgram(folder, {"/bin/sh", "-c", command, "sh", QUELVAN_CLI_PATH}, "/dev/null");
}

// Every regular file below root, by its path below root, with its bytes.
std::map<std::string, Bytes> Snapshot(const std::string& root) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files[entry.path().lexically_relative(root).string()] = ReadFile(entry.path().string());
  }
  return files;
}

std::uint32_t Distinct(int n) { return std::uint32_t(n) * 0x0A0B07 & 0xFFFFFF; }

Bytes TrueColourBmp(std::int32_t width, std::int32_t height, int colours) {
  BmpBuilder bmp;
  bmp.width = width;
  bmp.height = height;
  bmp.pixels = EncodeRows(24, width, height, [&](int x, int y) { return Distinct((x + y * width) % colours); });
  return bmp.Build();
}

Bytes Shrinkable() { return TrueColourBmp(4, 4, 3); }       // becomes 4-bit
Bytes TooColourful() { return TrueColourBmp(20, 20, 300); }  // left untouched

Bytes Graymap() {
  Bytes samples;
  for (int i = 0; i < 16; ++i) samples.push_back(std::uint8_t(i % 2 * 255));
  return BuildPnm("P5\n4 4\n255\n", samples);
}

void Write(const std::string& root, const std::string& name, const Bytes& bytes) {
  const std::filesystem::path path = std::filesystem::path(root) / name;
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path.string(), bytes);
}

// The pictures below tree/: names with blanks, a line feed, bytes that are
// not UTF-8, in folders with such names; one that is not a picture, and
// one find does not pick.
const std::vector<std::string> kAwkwardNames = {
    "tree/plain.bmp",         "tree/with  two blanks.bmp", "tree/line\nfeed.bmp",
    "tree/sub dir/\xff\xfe latin \xe9t\xe9.bmp", "tree/sub dir/colourful.bmp",
    "tree/\xc3(/'quote' and $dollar.bmp", "tree/sub dir/not a picture.bmp",
};

void BuildAwkwardTree(const std::string& root) {
  for (const std::string& name : kAwkwardNames) {
    const bool text = name.ends_with("not a picture.bmp");
    const bool colourful = name.ends_with("colourful.bmp");
    Write(root, name, text ? AsBytes("hello\n") : colourful ? TooColourful() : Shrinkable());
  }
  Write(root, "tree/sub dir/grey.pgm", Graymap());
}

std::vector<std::string> SplitAtNul(const Bytes& bytes) {
  std::vector<std::string> names;
  std::string name;
  for (const std::uint8_t byte : bytes) {
    if (byte == 0) {
      names.push_back(name);
      name.clear();
    } else {
      name += char(byte);
    }
  }
  return names;
}

TEST(FilesFromTest, FindPrint0PipelineDoesWhatTheSameNamesOnTheCommandLineDo) {
  TempDir viaList;
  TempDir viaArgs;
  BuildAwkwardTree(viaList.path());
  BuildAwkwardTree(viaArgs.path());
  // tee keeps the names in the order find gave them to the program.
  const CliResult listed = RunShell(
      viaList.path(), "find tree -name '*.bmp' -print0 | tee names | \"$1\" -j 3 -0 --files-from -");
  std::vector<std::string> names = SplitAtNul(ReadFile(viaList.File("names")));
  std::filesystem::remove(viaList.File("names"));
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> expected = kAwkwardNames;
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(sorted, expected);

  std::vector<std::string> args = {"-j", "3", "--"};
  args.insert(args.end(), names.begin(), names.end());
  const CliResult direct = RunCli(viaArgs.path(), args);
  EXPECT_EQ(listed.out, direct.out);
  EXPECT_EQ(listed.err, direct.err);
  EXPECT_EQ(listed.status, direct.status);
  EXPECT_EQ(Snapshot(viaList.path()), Snapshot(viaArgs.path()));
  // And the run did the work: five rewritten, one untouched, one failed.
  EXPECT_NE(listed.out.find("\n7 files: 5 rewritten, 1 untouched, 1 failed;"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.err, "quelvan-cli: tree/sub dir/not a picture.bmp: not a supported picture\n");
  EXPECT_EQ(listed.status, 1);
}

// One run with lists against one with the names on the command line, each
// in a fresh copy of the same folder. In args, "{list}" and "{list2}" stand
// for files holding list and list2, kept outside the folder; stdinText is
// standard input.
struct ListCase {
  const char* name;
  std::vector<std::string> args;
  std::string list;
  std::string list2;
  std::string stdinText;
  std::vector<std::string> sameAs;
};

void BuildFolder(const std::string& root) {
  for (const char* name : {"a.bmp", "b c.bmp", " d.bmp ", "f\ng.bmp", "sub/h.bmp"}) Write(root, name, Shrinkable());
  Write(root, "e.pgm", Graymap());
  Write(root, "sub/readme.txt", AsBytes("not a picture\n"));
}

void PrintTo(const ListCase& test, std::ostream* out) { *out << test.name; }

class ListAgainstCommandLineTest : public testing::TestWithParam<ListCase> {};

TEST_P(ListAgainstCommandLineTest, SameReportAndFiles) {
  const ListCase& test = GetParam();
  TempDir lists;
  TempDir viaList;
  TempDir viaArgs;
  BuildFolder(viaList.path());
  BuildFolder(viaArgs.path());
  WriteFile(lists.File("list"), AsBytes(test.list));
  WriteFile(lists.File("list2"), AsBytes(test.list2));
  WriteFile(lists.File("stdin"), AsBytes(test.stdinText));
  std::vector<std::string> args = test.args;
  for (std::string& arg : args) {
    for (const char* list : {"list", "list2"}) {
      const std::string mark = "{" + std::string(list) + "}";
      if (const std::size_t at = arg.find(mark); at != std::string::npos) arg.replace(at, mark.size(), lists.File(list));
    }
  }
  const CliResult listed = RunCli(viaList.path(), args, lists.File("stdin"));
  const CliResult direct = RunCli(viaArgs.path(), test.sameAs);
  EXPECT_EQ(listed.out, direct.out);
  EXPECT_EQ(listed.err, direct.err);
  EXPECT_EQ(listed.status, direct.status);
  EXPECT_EQ(Snapshot(viaList.path()), Snapshot(viaArgs.path()));
  // A case where both runs read nothing would prove nothing.
  EXPECT_EQ(direct.out.find("\n0 files"), std::string::npos) << direct.out;
}

std::string ManyMissingNames(char separator) {
  std::string list = std::string("a.bmp") + separator;
  for (int i = 0; i < 5000; ++i) list += "no such folder/file number " + std::to_string(i) + ".bmp" + separator;
  return list + "b c.bmp";
}

std::vector<std::string> ManyMissingArgs() {
  std::vector<std::string> args = {"a.bmp"};
  for (int i = 0; i < 5000; ++i) args.push_back("no such folder/file number " + std::to_string(i) + ".bmp");
  args.push_back("b c.bmp");
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListAgainstCommandLineTest,
    testing::Values(
        // Every byte up to the line feed belongs to the name, blanks and a
        // carriage return included; the last line needs no line feed.
        ListCase{"LinesTakenByteForByte", {"--files-from", "{list}"}, "a.bmp\nb c.bmp\n d.bmp \ne.pgm\r\ne.pgm", "",
                 "", {"a.bmp", "b c.bmp", " d.bmp ", "e.pgm\r", "e.pgm"}},
        ListCase{"NulSeparatedNamesHoldLineFeeds", {"-0", "--files-from", "{list}"}, std::string("a.bmp\0f\ng.bmp\0", 14),
                 "", "", {"a.bmp", "f\ng.bmp"}},
        ListCase{"NameGivenTwiceWithJobs", {"-j", "4", "--files-from={list}"}, "a.bmp\na.bmp\nb c.bmp\na.bmp\n", "", "",
                 {"-j", "4", "a.bmp", "a.bmp", "b c.bmp", "a.bmp"}},
        ListCase{"EmptyLineIsAnEmptyName", {"--files-from", "{list}"}, "a.bmp\n\nb c.bmp\n", "", "",
                 {"a.bmp", "", "b c.bmp"}},
        ListCase{"NamesGoWhereTheOptionStands",
                 {"e.pgm", "--files-from", "{list}", "a.bmp", "--files-from", "-", "--files-from", "{list2}"},
                 "b c.bmp\n", "sub/h.bmp\n", " d.bmp \n", {"e.pgm", "b c.bmp", "a.bmp", " d.bmp ", "sub/h.bmp"}},
        ListCase{"OutputFolder", {"-o", "out", "--files-from", "{list}"}, "a.bmp\ne.pgm\nsub/h.bmp\n", "", "",
                 {"-o", "out", "a.bmp", "e.pgm", "sub/h.bmp"}},
        ListCase{"FolderWithRecursive", {"-r", "--files-from", "-"}, "", "", "sub\n", {"-r", "sub"}},
        ListCase{"ListLongerThanOneRead", {"--null", "--files-from", "{list}"}, ManyMissingNames('\0'), "", "",
                 ManyMissingArgs()}),
    [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(FilesFromTest, NameThatIsNotANameFailsAloneAndNothingIsLookedUpForIt) {
  TempDir dir;
  TempDir lists;
  for (const char* name : {"a.bmp", "x", "b.bmp"}) Write(dir.path(), name, Shrinkable());
  // "x" before the NUL byte names a picture, which must stay untouched; the
  // long line is cut where the system would refuse it anyway.
  const std::string tooLong(10000, 'n');
  WriteFile(lists.File("list"), AsBytes(std::string("a.bmp\nx\0y\n", 10) + tooLong + "\n\nb.bmp\n"));
  const CliResult result = RunCli(dir.path(), {"--files-from", lists.File("list")});
  EXPECT_EQ(result.err, "quelvan-cli: 'x'$'\\000''y': not a name: holds a NUL byte\n"
                        "quelvan-cli: " + std::string(4096, 'n') + ": File name too long\n"
                        "quelvan-cli: : empty name\n");
  EXPECT_NE(result.out.find("\n5 files: 2 rewritten, 0 untouched, 3 failed;"), std::string::npos) << result.out;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile(dir.File("x")), Shrinkable());
  EXPECT_NE(ReadFile(dir.File("b.bmp")), Shrinkable());
}

// Lists that cannot be read, and command lines that are wrong: nothing is
// processed. An empty list is a run over no files.
struct ListErrorCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string errStart;
  std::string out;
};

void PrintTo(const ListErrorCase& test, std::ostream* out) { *out << test.name; }

class ListErrorTest : public testing::TestWithParam<ListErrorCase> {};

TEST_P(ListErrorTest, NothingIsProcessed) {
  const ListErrorCase& test = GetParam();
  TempDir dir;
  Write(dir.path(), "a.bmp", Shrinkable());
  Write(dir.path(), "folder/b.bmp", Shrinkable());
  const CliResult result = RunCli(dir.path(), test.args);
  EXPECT_EQ(result.status, test.status);
  EXPECT_EQ(result.err.rfind(test.errStart, 0), 0u) << result.err;
  EXPECT_EQ(result.out, test.out);
  EXPECT_EQ(ReadFile(dir.File("a.bmp")), Shrinkable());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListErrorTest,
    testing::Values(
        ListErrorCase{"MissingList", {"a.bmp", "--files-from", "missing"}, 1,
                      "quelvan-cli: cannot read names from missing: No such file or directory\n", ""},
        ListErrorCase{"FolderAsList", {"a.bmp", "--files-from", "folder"}, 1,
                      "quelvan-cli: cannot read names from folder: Is a directory\n", ""},
        ListErrorCase{"NullWithoutList", {"-0", "a.bmp"}, 2, "quelvan-cli: option '--null' needs '--files-from'\n", ""},
        ListErrorCase{"ListOptionWithoutValue", {"a.bmp", "--files-from"}, 2,
                      "quelvan-cli: option '--files-from' needs a file ('-' for standard input)\n", ""},
        ListErrorCase{"StandardInputTwice", {"--files-from", "-", "--files-from=-"}, 2,
                      "quelvan-cli: standard input can be read only once\n", ""},
        ListErrorCase{"EmptyList", {"--files-from", "/dev/null"}, 0, "",
                      "0 files: 0 rewritten, 0 untouched, 0 failed; 0 bytes saved\n"}),
    [](const testing::TestParamInfo<ListErrorCase>& info) { return std::string(info.param.name); });

TEST(FilesFromTest, HelpNamesTheOptions) {
  TempDir dir;
  const CliResult help = RunCli(dir.path(), {"--help"});
  for (const char* option : {"--files-from LIST", "-0, --null"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(help.status, 0);
}

}  // namespace
