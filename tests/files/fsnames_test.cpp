#include "orvantix/files/fsnames.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace ox::test {
namespace {

class FsNamesTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_.path() / "projects"; }
  fs::path make(std::string_view rel) const { return tmp_.write(std::string("projects/") + std::string(rel), "{}"); }
  TempDir tmp_;
};

TEST_F(FsNamesTest, ExistingPathComesBackUnchanged) {
  auto p = make("Demo/screens/Main.json");
  EXPECT_EQ(files::find_ci(p, root()), p);
  EXPECT_EQ(files::find_ci(p, root(), false), p);
}

TEST_F(FsNamesTest, EachSegmentTakesItsStoredLetterCase) {
  auto stored = make("Demo/screens/Main.json");
  EXPECT_EQ(files::find_ci(root() / "demo" / "SCREENS" / "main.json", root()), stored);
  EXPECT_EQ(files::resolve_ci(root() / "demo" / "screens" / "main.json", root()), stored);
  // Folders too, and letters beyond ASCII.
  auto accented = make("Ação/Tela.json");
  EXPECT_EQ(files::find_ci(root() / "AÇÃO" / "tela.json", root()), accented);
}

TEST_F(FsNamesTest, ExactNameWinsOverOtherCases) {
  make("Demo/Main.json");
  auto exact = make("Demo/main.json");
  EXPECT_EQ(files::find_ci(root() / "demo" / "main.json", root()), exact);
  EXPECT_EQ(files::find_ci(root() / "Demo" / "main.json", root()), exact);
}

TEST_F(FsNamesTest, AmongOtherCasesTheFirstListedWins) {
  make("Demo/Main.json");
  make("Demo/MAIN.json");
  fs::path first;
  for (const auto& e : fs::directory_iterator(root() / "Demo")) {
    first = e.path();
    break;
  }
  EXPECT_EQ(files::find_ci(root() / "Demo" / "main.json", root()), first);
}

TEST_F(FsNamesTest, MissingItemsGiveNoneAndResolveGivesThePathItself) {
  make("Demo/Main.json");
  const fs::path missing = root() / "demo" / "other.json";
  EXPECT_EQ(files::find_ci(missing, root()), std::nullopt);
  EXPECT_EQ(files::resolve_ci(missing, root()), missing);
  // Where the file system is taken to ignore case, only the existence test answers.
  EXPECT_EQ(files::find_ci(root() / "demo" / "main.json", root(), false), std::nullopt);
  EXPECT_EQ(files::resolve_ci(root() / "demo", root(), false), root() / "demo");
}

TEST_F(FsNamesTest, SearchNeverClimbsPastTheBoundary) {
  auto stored = make("Demo/Main.json");
  const fs::path bound = tmp_.path() / "Projects";  // the real folder is "projects"
  EXPECT_EQ(files::find_ci(bound, bound), std::nullopt);
  EXPECT_EQ(files::find_ci(bound / "Demo", bound), std::nullopt);
  EXPECT_EQ(files::find_ci(bound / "demo" / "main.json", bound), std::nullopt);
  // Without the boundary the same paths are found.
  EXPECT_EQ(files::find_ci(bound / "demo" / "main.json"), stored);
}

TEST_F(FsNamesTest, AFileIsNoFolderToSearchIn) {
  make("Demo");  // a file named like the project folder
  EXPECT_EQ(files::find_ci(root() / "demo" / "x.json", root()), std::nullopt);
}

}  // namespace
}  // namespace ox::test
