/*
 * Tests the path helpers: MbsStr, a byte-string search that only reports hits where a character
 * starts; ExpandLongPath, which rewrites a backslash-separated path from the names a lookup
 * returns for each prefix; and GetLongName, which on this system reports the stored name of a
 * path's last component, matching case-insensitively. ExpandLongPath is first driven by a table
 * lookup that records every prefix it receives, so the order of lookups and the point where they
 * stop can be checked, then through its one-argument form inside a real temporary folder. Buffers
 * are sized and filled so that a read past the terminator or a write past the result shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pathutil/LongPath.h"
#include "tests/support/TestFiles.h"

namespace {

// Gives the test-name generators a std::string built from a case's name.
std::string NameOf(const char* name) { return name; }

// ---- MbsStr ----

struct MbsStrCase {
  const char* name;
  std::string text;
  const char* pattern;
  int found;  // offset of the hit, -1 for none
};
// Makes gtest print only the case name when a case fails, not the struct's raw bytes.
void PrintTo(const MbsStrCase& c, std::ostream* os) { *os << c.name; }

class MbsStrTest : public testing::TestWithParam<MbsStrCase> {};

TEST_P(MbsStrTest, FindsPatternAtCharacterBoundary) {
  // An exact-size copy, so that a read past the terminator is caught.
  const std::string& text = GetParam().text;
  std::vector<char> bytes(text.begin(), text.end());
  bytes.push_back('\0');
  const char* hit = MbsStr(bytes.data(), GetParam().pattern);
  // The hit is turned into an offset from the start of the text, with -1 standing for no hit, to
  // compare with found.
  EXPECT_EQ(hit == nullptr ? -1 : int(hit - bytes.data()), GetParam().found);
}

// In MatchOnlyWhereCharacterStarts the 'A' at offset 1 is the second byte of the pair that begins
// at offset 0, so the first hit is offset 2; likewise in TrailByteIsNoBackslash the hit skips the
// backslash right after the lead byte and lands on offset 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, MbsStrTest,
    testing::Values(
        MbsStrCase{"TrailByteIsNoBackslash", "\x95\\\\A", "\\", 2},
        MbsStrCase{"KatakanaSwallowsBackslash", "\xB1\\A", "\\", -1},
        MbsStrCase{"LeadByteBeforeTerminator", "AB\x95", "\\", -1},
        MbsStrCase{"LoneLeadByteStillMatches", "AB\x95", "\x95", 2},
        MbsStrCase{"MatchOnlyWhereCharacterStarts", "\x95" "AA", "A", 2},
        MbsStrCase{"FirstOfSeveral", "ab\\cd\\", "\\", 2},
        MbsStrCase{"LongerPattern", "C:\\PICS", ":\\P", 1},
        MbsStrCase{"PatternRunsPastText", "ab", "abc", -1},
        MbsStrCase{"EmptyText", "", "\\", -1}),
    [](const testing::TestParamInfo<MbsStrCase>& info) { return NameOf(info.param.name); });

// ---- ExpandLongPath with a table of directory entries ----

struct ExpandCase {
  const char* name;
  std::string input;
  std::map<std::string, std::string> entries;  // prefix looked up -> name found
  int result;
  std::string expected;                 // the buffer afterwards
  std::vector<std::string> lookups;     // prefixes handed to the lookup, in order
};
void PrintTo(const ExpandCase& c, std::ostream* os) { *os << c.name; }

// A lookup that answers from the case's table and records what it was asked.
class TableLookup {
 public:
  explicit TableLookup(const std::map<std::string, std::string>& entries) : entries_(entries) {}
  int operator()(char* buffer) {
    // Each prefix handed over must be terminated within kMaxPath bytes.
    EXPECT_NE(std::memchr(buffer, '\0', kMaxPath), nullptr);
    asked.emplace_back(buffer);
    const auto entry = entries_.find(buffer);
    if (entry == entries_.end()) return 0;
    // Copies the name with its terminator over the prefix, so every name in the tables has to fit
    // in the buffer the expansion hands over.
    std::memcpy(buffer, entry->second.c_str(), entry->second.size() + 1);
    return 1;
  }
  std::vector<std::string> asked;

 private:
  const std::map<std::string, std::string>& entries_;
};

class ExpandLongPathTest : public testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandLongPathTest, RebuildsPathFromNamesFound) {
  const ExpandCase& c = GetParam();
  // The caller's buffer is larger than the working areas; the bytes after
  // the path must survive whatever happens.
  std::vector<char> buffer(4096, '#');
  std::memcpy(buffer.data(), c.input.c_str(), c.input.size() + 1);
  TableLookup lookup(c.entries);
  EXPECT_EQ(ExpandLongPath(buffer.data(), std::ref(lookup)), c.result);
  EXPECT_EQ(std::string(buffer.data()), c.expected);
  EXPECT_EQ(lookup.asked, c.lookups);
  // Bytes the expansion may write are the longer of input and result plus a terminator; in
  // WorkedExample the input has 33 characters and the result 46, so every byte from index 47 on
  // must still be '#'.
  const std::size_t written = std::max(c.input.size(), c.expected.size()) + 1;
  EXPECT_TRUE(std::all_of(buffer.begin() + std::ptrdiff_t(written), buffer.end(),
                          [](char b) { return b == '#'; }));
}

// With the three bytes of "C:\" in front, kName256 makes a 259-character path, the longest
// accepted, and one more 'N' makes 260, refused before any lookup; 3 + 200 + 1 + 56 = 260 is
// likewise refused, but only once both lookups have answered.
const std::string kLong200(200, 'L');
const std::string kName256(256, 'N');

// Lookups run prefix by prefix, ending before each backslash, and finish with the whole path;
// drive and server parts are never looked up, the rooted case looks up only the full path, and the
// relative case keeps its first three components. Forward slashes, a drive without a backslash, a
// backslash behind the byte in the Katakana case and an over-long input are refused without a
// lookup, while a missing entry stops the lookups at once; either way the input is left as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandLongPathTest,
    testing::Values(
        ExpandCase{"WorkedExample",
                   "C:\\PICTUR~1\\HOLIDA~1\\BEACHS~1.BMP",
                   {{"C:\\PICTUR~1", "Pictures 2001"},
                    {"C:\\PICTUR~1\\HOLIDA~1", "Holiday Trip"},
                    {"C:\\PICTUR~1\\HOLIDA~1\\BEACHS~1.BMP", "Beach Sunset.bmp"}},
                   1,
                   "C:\\Pictures 2001\\Holiday Trip\\Beach Sunset.bmp",
                   {"C:\\PICTUR~1", "C:\\PICTUR~1\\HOLIDA~1",
                    "C:\\PICTUR~1\\HOLIDA~1\\BEACHS~1.BMP"}},
        ExpandCase{"LongFormTakesStoredCaseKeepsDrive",
                   "c:\\pictures\\beach.BMP",
                   {{"c:\\pictures", "Pictures"}, {"c:\\pictures\\beach.BMP", "Beach.bmp"}},
                   1,
                   "c:\\Pictures\\Beach.bmp",
                   {"c:\\pictures", "c:\\pictures\\beach.BMP"}},
        ExpandCase{"DriveAndFileOnly",
                   "C:\\BEACHS~1.BMP",
                   {{"C:\\BEACHS~1.BMP", "Beach Sunset.bmp"}},
                   1,
                   "C:\\Beach Sunset.bmp",
                   {"C:\\BEACHS~1.BMP"}},
        ExpandCase{"FolderEndingInTrailByte5C",
                   "C:\\AB\x95\\\\FILE~1.BMP",
                   {{"C:\\AB\x95\\", "Long\x95\\"}, {"C:\\AB\x95\\\\FILE~1.BMP", "File One.bmp"}},
                   1,
                   "C:\\Long\x95\\\\File One.bmp",
                   {"C:\\AB\x95\\", "C:\\AB\x95\\\\FILE~1.BMP"}},
        ExpandCase{"FailureMidwayStopsAndKeepsPath",
                   "C:\\PICTUR~1\\HOLIDA~1\\BEACHS~1.BMP",
                   {{"C:\\PICTUR~1", "Pictures 2001"},
                    {"C:\\PICTUR~1\\HOLIDA~1\\BEACHS~1.BMP", "Beach Sunset.bmp"}},
                   0,
                   "C:\\PICTUR~1\\HOLIDA~1\\BEACHS~1.BMP",
                   {"C:\\PICTUR~1", "C:\\PICTUR~1\\HOLIDA~1"}},
        ExpandCase{"FinalLookupFails",
                   "C:\\PICS\\GONE.BMP",
                   {{"C:\\PICS", "Pictures"}},
                   0,
                   "C:\\PICS\\GONE.BMP",
                   {"C:\\PICS", "C:\\PICS\\GONE.BMP"}},
        ExpandCase{"WildcardTakesNameFound",
                   "C:\\PICS\\A*.BMP",
                   {{"C:\\PICS", "Pictures"}, {"C:\\PICS\\A*.BMP", "Apple.bmp"}},
                   1,
                   "C:\\Pictures\\Apple.bmp",
                   {"C:\\PICS", "C:\\PICS\\A*.BMP"}},
        ExpandCase{"NetworkPathKeepsServer",
                   "\\\\SERVER\\SHARE~1\\DIR~1\\FILE~1.BMP",
                   {{"\\\\SERVER\\SHARE~1", "Share Name"},
                    {"\\\\SERVER\\SHARE~1\\DIR~1", "Dir Name"},
                    {"\\\\SERVER\\SHARE~1\\DIR~1\\FILE~1.BMP", "File Name.bmp"}},
                   1,
                   "\\\\SERVER\\Share Name\\Dir Name\\File Name.bmp",
                   {"\\\\SERVER\\SHARE~1", "\\\\SERVER\\SHARE~1\\DIR~1",
                    "\\\\SERVER\\SHARE~1\\DIR~1\\FILE~1.BMP"}},
        ExpandCase{"RootedShortPathLooksUpFinalOnly",
                   "\\PICTUR~1\\BEACHS~1.BMP",
                   {{"\\PICTUR~1\\BEACHS~1.BMP", "Beach Sunset.bmp"}},
                   1,
                   "\\PICTUR~1\\Beach Sunset.bmp",
                   {"\\PICTUR~1\\BEACHS~1.BMP"}},
        ExpandCase{"RelativeFourSeparatorsKeepsThree",
                   "a\\b\\c\\DIR~1\\FILE~1",
                   {{"a\\b\\c\\DIR~1", "Dir Name"}, {"a\\b\\c\\DIR~1\\FILE~1", "File Name"}},
                   1,
                   "a\\b\\c\\Dir Name\\File Name",
                   {"a\\b\\c\\DIR~1", "a\\b\\c\\DIR~1\\FILE~1"}},
        ExpandCase{"BareName",
                   "BEACHS~1.BMP",
                   {{"BEACHS~1.BMP", "Beach Sunset.bmp"}},
                   1,
                   "Beach Sunset.bmp",
                   {"BEACHS~1.BMP"}},
        ExpandCase{"DriveWithoutBackslashRefused", "C:PIC.BMP", {{"C:PIC.BMP", "Pic.bmp"}}, 0,
                   "C:PIC.BMP", {}},
        ExpandCase{"ForwardSlashRefused", "C:\\PICS/A.BMP", {{"C:\\PICS/A.BMP", "A.bmp"}}, 0,
                   "C:\\PICS/A.BMP", {}},
        ExpandCase{"PosixPathLeftAlone", "pics/a.bmp", {{"pics/a.bmp", "A.bmp"}}, 0, "pics/a.bmp",
                   {}},
        ExpandCase{"BackslashBehindKatakanaRefused",
                   "C:\\\xB1\\FILE.BMP",
                   {{"C:\\\xB1\\FILE.BMP", "File.bmp"}},
                   0,
                   "C:\\\xB1\\FILE.BMP",
                   {}},
        ExpandCase{"InputOf259Accepted",
                   "C:\\" + kName256,
                   {{"C:\\" + kName256, "x"}},
                   1,
                   "C:\\x",
                   {"C:\\" + kName256}},
        ExpandCase{"InputOf260Refused", "C:\\" + kName256 + "N", {{"C:\\" + kName256 + "N", "x"}},
                   0, "C:\\" + kName256 + "N", {}},
        ExpandCase{"ResultOf259Accepted",
                   "C:\\A",
                   {{"C:\\A", kName256}},
                   1,
                   "C:\\" + kName256,
                   {"C:\\A"}},
        ExpandCase{"ResultOf260Refused",
                   "C:\\A\\B",
                   {{"C:\\A", kLong200}, {"C:\\A\\B", std::string(56, 'F')}},
                   0,
                   "C:\\A\\B",
                   {"C:\\A", "C:\\A\\B"}},
        ExpandCase{"NameHoldingBackslashRefused",
                   "C:\\A\\B",
                   {{"C:\\A", "x\\y"}, {"C:\\A\\B", "b"}},
                   0,
                   "C:\\A\\B",
                   {"C:\\A"}},
        ExpandCase{"FolderNameCutMidPairRefused",
                   "C:\\A\\B",
                   {{"C:\\A", "x\x95"}, {"C:\\A\\B", "b"}},
                   0,
                   "C:\\A\\B",
                   {"C:\\A"}},
        ExpandCase{"EmptyNameRefused", "C:\\A", {{"C:\\A", ""}}, 0, "C:\\A", {"C:\\A"}}),
    [](const testing::TestParamInfo<ExpandCase>& info) { return NameOf(info.param.name); });

// ---- GetLongName on a real folder ----

void MakeTree(const TempDir& dir) {
  // Two files in a nested folder plus one at the top, so that case, folder and missing-entry
  // lookups all have a target.
  std::filesystem::create_directories(dir.File("Pictures 2001/Holiday Trip"));
  WriteFile(dir.File("Pictures 2001/Holiday Trip/Beach Sunset.bmp"), {});
  WriteFile(dir.File("Pictures 2001/Holiday Trip/IMG.bmp"), {});
  WriteFile(dir.File("readme.txt"), {});
}

struct LookupCase {
  const char* name;
  std::string query;  // under the folder
  const char* found;  // null: the lookup fails
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class GetLongNameTest : public testing::TestWithParam<LookupCase> {};

// After a failure the buffer must still hold the whole query; after a success it holds only the
// stored name of the last component, not a path.
TEST_P(GetLongNameTest, ReportsStoredNameOfLastComponent) {
  TempDir dir;
  MakeTree(dir);
  const std::string query = dir.path() + "/" + GetParam().query;
  // The query and its terminator must fit the buffer before they are copied into it.
  ASSERT_LT(query.size(), kMaxPath);
  std::array<char, kMaxPath> buffer{};
  std::memcpy(buffer.data(), query.c_str(), query.size() + 1);
  const int result = GetLongName(buffer.data());
  if (GetParam().found == nullptr) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(buffer.data()), query);
  } else {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(std::string(buffer.data()), GetParam().found);
  }
}

// Folders typed in another case are matched at every level, but only the final name is reported; a
// backslash stays part of a name, '*' and '?' match only themselves, and a trailing separator
// fails the lookup.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetLongNameTest,
    testing::Values(
        LookupCase{"ExactName", "readme.txt", "readme.txt"},
        LookupCase{"OtherCase", "README.TXT", "readme.txt"},
        LookupCase{"Folder", "pictures 2001", "Pictures 2001"},
        LookupCase{"FoldersInOtherCase", "PICTURES 2001/holiday trip/beach sunset.BMP",
                   "Beach Sunset.bmp"},
        // A backslash is part of a name, and '*' and '?' are not wildcards.
        LookupCase{"BackslashIsNoSeparator", "Pictures 2001\\Holiday Trip\\img.BMP", nullptr},
        LookupCase{"StarIsNoWildcard", "Pictures 2001/Holiday Trip/b*.BMP", nullptr},
        LookupCase{"QuestionMarkIsNoWildcard", "READ??.txt", nullptr},
        LookupCase{"Missing", "gone.bmp", nullptr},
        LookupCase{"MissingFolder", "gone/readme.txt", nullptr},
        LookupCase{"FileAsFolder", "readme.txt/x", nullptr},
        LookupCase{"TrailingSeparator", "Pictures 2001/", nullptr}),
    [](const testing::TestParamInfo<LookupCase>& info) { return NameOf(info.param.name); });

// A failed lookup comes back as "(none)" so it cannot compare equal to any file name.
std::string LookUp(const std::string& path) {
  std::array<char, kMaxPath> buffer{};
  EXPECT_LT(path.size(), kMaxPath);
  std::memcpy(buffer.data(), path.c_str(), path.size() + 1);
  return GetLongName(buffer.data()) ? std::string(buffer.data()) : std::string("(none)");
}

// When names differ only in case, the one spelled exactly as asked wins; "A\\B.BMP" has no exact
// match and gets the stored spelling "a\\b.bmp", with the backslash kept inside the name.
TEST(GetLongNameTest, ExactNameBeatsOtherCase) {
  TempDir dir;
  for (const char* name : {"file.bmp", "FILE.BMP", "a\\b.bmp"}) WriteFile(dir.File(name), {});
  EXPECT_EQ(LookUp(dir.File("FILE.BMP")), "FILE.BMP");
  EXPECT_EQ(LookUp(dir.File("file.bmp")), "file.bmp");
  EXPECT_EQ(LookUp(dir.File("A\\B.BMP")), "a\\b.bmp");
}

// Runs the one-argument expansion, which uses the real lookup, inside a
// folder, on a path relative to it.
class ExpandLongPathInFolder : public testing::Test {
 protected:
  // Saves the working folder before entering the temporary one, so relative inputs resolve inside
  // it and TearDown can restore the process-wide working folder.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  // The buffer's text after the expansion, and its result.
  std::pair<std::string, int> Expand(const std::string& input) {
    // Gives the expansion at least kMaxPath bytes, or more if the input is longer, so its working
    // room does not depend on the input's length.
    std::vector<char> buffer(std::max<std::size_t>(input.size() + 1, kMaxPath));
    std::memcpy(buffer.data(), input.c_str(), input.size() + 1);
    const int result = ExpandLongPath(buffer.data());
    return {std::string(buffer.data()), result};
  }

  TempDir dir_;
  std::filesystem::path previous_;
};

// A name typed in another case is rewritten to its stored spelling with result 1, while a missing
// name is left as typed with 0.
TEST_F(ExpandLongPathInFolder, NameInOtherCaseBecomesStoredName) {
  WriteFile(dir_.File("Beach Sunset.bmp"), {});
  EXPECT_EQ(Expand("BEACH sunset.BMP"), std::make_pair(std::string("Beach Sunset.bmp"), 1));
  EXPECT_EQ(Expand("gone.bmp"), std::make_pair(std::string("gone.bmp"), 0));
}

// An argument is never turned into the name of a file the user did not name.
TEST_F(ExpandLongPathInFolder, NeverNamesAnotherFile) {
  // Folder a holds B.BMP, and beside it lies a file whose name literally contains a backslash, so
  // a backslash taken as a separator would reach the wrong file.
  std::filesystem::create_directory(dir_.File("a"));
  WriteFile(dir_.File("a/B.BMP"), {});
  WriteFile(dir_.File("a\\b.bmp"), {});
  WriteFile(dir_.File("x.bmp"), {});

  // A file that exists as typed keeps its name byte for byte.
  EXPECT_EQ(Expand("a\\b.bmp"), std::make_pair(std::string("a\\b.bmp"), 1));
  // The backslash does not lead into folder a, where B.BMP would match.
  EXPECT_EQ(Expand("a\\c.bmp"), std::make_pair(std::string("a\\c.bmp"), 0));
  // Once the file named with a backslash is gone, the same input fails instead of falling through
  // to a/B.BMP.
  std::filesystem::remove(dir_.File("a\\b.bmp"));
  EXPECT_EQ(Expand("a\\b.bmp"), std::make_pair(std::string("a\\b.bmp"), 0));
  // A pattern the shell passed through because nothing matched it stays as
  // typed, though x.bmp would match it.
  EXPECT_EQ(Expand("*.BMP"), std::make_pair(std::string("*.BMP"), 0));
  EXPECT_EQ(Expand("?.bmp"), std::make_pair(std::string("?.bmp"), 0));
  // This system's own paths use '/' and are left as they are, even when
  // another spelling of them exists.
  EXPECT_EQ(Expand("A/b.bmp"), std::make_pair(std::string("A/b.bmp"), 0));
  // A path that exists exactly as typed returns 1 with its text unchanged, so 1 here confirms the
  // file rather than renaming it.
  EXPECT_EQ(Expand("a/B.BMP"), std::make_pair(std::string("a/B.BMP"), 1));
}

}  // namespace
