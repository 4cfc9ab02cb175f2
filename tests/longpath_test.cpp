#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "pathutil/LongPath.h"
#include "tests/support/TestFiles.h"

namespace {

std::string NameOf(const char* name) { return name; }

// ---- MbsStr ----

struct MbsStrCase {
  const char* name;
  std::string text;
  const char* pattern;
  int found;  // offset of the hit, -1 for none
};
void PrintTo(const MbsStrCase& c, std::ostream* os) { *os << c.name; }

class MbsStrTest : public testing::TestWithParam<MbsStrCase> {};

TEST_P(MbsStrTest, FindsPatternAtCharacterBoundary) {
  // An exact-size copy, so that a read past the terminator is caught.
  const std::string& text = GetParam().text;
  std::vector<char> bytes(text.begin(), text.end());
  bytes.push_back('\0');
  const char* hit = MbsStr(bytes.data(), GetParam().pattern);
  EXPECT_EQ(hit == nullptr ? -1 : int(hit - bytes.data()), GetParam().found);
}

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
    EXPECT_NE(std::memchr(buffer, '\0', kMaxPath), nullptr);
    asked.emplace_back(buffer);
    const auto entry = entries_.find(buffer);
    if (entry == entries_.end()) return 0;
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
  const std::size_t written = std::max(c.input.size(), c.expected.size()) + 1;
  EXPECT_TRUE(std::all_of(buffer.begin() + std::ptrdiff_t(written), buffer.end(),
                          [](char b) { return b == '#'; }));
}

const std::string kLong200(200, 'L');
const std::string kName256(256, 'N');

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

// A backslash form of an absolute path, as ExpandLongPath would hand it over.
std::string WithBackslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

void MakeTree(const TempDir& dir) {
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

TEST_P(GetLongNameTest, ReportsStoredNameOfLastComponent) {
  TempDir dir;
  MakeTree(dir);
  const std::string query = dir.path() + "/" + GetParam().query;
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

INSTANTIATE_TEST_SUITE_P(
    Cases, GetLongNameTest,
    testing::Values(
        LookupCase{"ExactName", "readme.txt", "readme.txt"},
        LookupCase{"OtherCase", "README.TXT", "readme.txt"},
        LookupCase{"Folder", "pictures 2001", "Pictures 2001"},
        LookupCase{"FoldersInOtherCase", "PICTURES 2001/holiday trip/beach sunset.BMP",
                   "Beach Sunset.bmp"},
        LookupCase{"BackslashSeparators", "Pictures 2001\\Holiday Trip\\img.BMP", "IMG.bmp"},
        LookupCase{"Star", "Pictures 2001/Holiday Trip/b*.BMP", "Beach Sunset.bmp"},
        LookupCase{"QuestionMarks", "READ??.txt", "readme.txt"},
        LookupCase{"StarMatchesEmptyRun", "readme*.txt*", "readme.txt"},
        LookupCase{"PatternMatchesNothing", "z*", nullptr},
        LookupCase{"QuestionMarkNeedsOneByte", "readme.txt?", nullptr},
        LookupCase{"NoPatternInFolders", "Pict*/Holiday Trip", nullptr},
        LookupCase{"Missing", "gone.bmp", nullptr},
        LookupCase{"MissingFolder", "gone/readme.txt", nullptr},
        LookupCase{"FileAsFolder", "readme.txt/x", nullptr},
        LookupCase{"TrailingSeparator", "Pictures 2001/", nullptr}),
    [](const testing::TestParamInfo<LookupCase>& info) { return NameOf(info.param.name); });

std::string LookUp(const std::string& path) {
  std::array<char, kMaxPath> buffer{};
  EXPECT_LT(path.size(), kMaxPath);
  std::memcpy(buffer.data(), path.c_str(), path.size() + 1);
  return GetLongName(buffer.data()) ? std::string(buffer.data()) : std::string("(none)");
}

TEST(GetLongNameTest, ExactBeatsOtherCaseBeatsPattern) {
  TempDir dir;
  for (const char* name : {"file.bmp", "FILE.BMP", "abc", "AB?"}) WriteFile(dir.File(name), {});
  EXPECT_EQ(LookUp(dir.File("FILE.BMP")), "FILE.BMP");
  EXPECT_EQ(LookUp(dir.File("file.bmp")), "file.bmp");
  // "ab?" would match "abc" as a pattern, but equals "AB?" ignoring case.
  EXPECT_EQ(LookUp(dir.File("ab?")), "AB?");
}

TEST(GetLongNameTest, PatternTakesFirstEntryInListingOrder) {
  TempDir dir;
  for (const char* name : {"a1.bmp", "a2.bmp", "a3.bmp", "a4.bmp", "b.bmp", "a\\5.bmp"})
    WriteFile(dir.File(name), {});
  std::string first;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name[0] == 'a' && name[1] != '\\') {
      first = name;
      break;
    }
  }
  EXPECT_EQ(LookUp(dir.File("A*")), first);
  EXPECT_EQ(LookUp(dir.File("a?5.bmp")), "(none)");  // only the name with a backslash matches
}

// The whole expansion with the real lookup, on a rooted backslash path.
TEST(ExpandLongPathOnFolder, ResolvesEachComponentToStoredName) {
  TempDir dir;
  MakeTree(dir);
  const std::string root = WithBackslashes(dir.path());
  ASSERT_EQ(root.find('/'), std::string::npos);

  std::vector<char> path(4096);
  const std::string input = root + "\\PICTURES 2001\\holiday trip\\beach SUNSET.BMP";
  std::memcpy(path.data(), input.c_str(), input.size() + 1);
  EXPECT_EQ(ExpandLongPath(path.data()), 1);
  EXPECT_EQ(std::string(path.data()), root + "\\Pictures 2001\\Holiday Trip\\Beach Sunset.bmp");

  const std::string missing = root + "\\PICTURES 2001\\gone\\beach SUNSET.BMP";
  std::memcpy(path.data(), missing.c_str(), missing.size() + 1);
  EXPECT_EQ(ExpandLongPath(path.data()), 0);
  EXPECT_EQ(std::string(path.data()), missing);

  // This system's own paths use '/' and are left as they are, even when
  // another spelling of them exists.
  const std::string native = dir.File("README.TXT");
  std::memcpy(path.data(), native.c_str(), native.size() + 1);
  EXPECT_EQ(ExpandLongPath(path.data()), 0);
  EXPECT_EQ(std::string(path.data()), native);
}

}  // namespace
