// The tool's one output path as a library: a file appears whole or not at
// all, what is put at the destination while it is written is refused at the
// rename and left as it is, a failed write leaves the destination as it was,
// and the locked append leaves whole records only.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Error.h"
#include "InputFile.h"
#include "OutputFile.h"

namespace pei {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& Path, const std::string& Text) { std::ofstream(Path, std::ios::binary) << Text; }

class OutputFolder : public ::testing::Test {
 protected:
  OutputFolder() { fs::create_directories(Dir); }
  ~OutputFolder() override {
    std::error_code Ec;
    fs::remove_all(Dir, Ec);
  }
  // The names in the folder, links and FIFOs included.
  std::vector<std::string> Names() const {
    std::vector<std::string> List;
    for (const auto& Entry : fs::directory_iterator(Dir)) List.push_back(Entry.path().filename().string());
    std::sort(List.begin(), List.end());
    return List;
  }
  const fs::path Dir = fs::path(::testing::TempDir()) /
                       ("output-file-" + std::to_string(getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  const fs::path Out = Dir / "out.txt";
};

// A file size limit of the process while it lives (the soft limit; the hard
// one stays, so it can be raised back).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t Bytes) {
    ::getrlimit(RLIMIT_FSIZE, &Saved);
    rlimit Limited = Saved;
    Limited.rlim_cur = Bytes;
    ::setrlimit(RLIMIT_FSIZE, &Limited);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &Saved); }

 private:
  rlimit Saved{};
};

std::string MessageOf(const std::function<void()>& Step) {
  try {
    Step();
  } catch (const InputError& E) {
    return E.what();
  }
  return "";
}

TEST_F(OutputFolder, TheFileAppearsOnlyWhenCommittedAndWhole) {
  OutputFile File("out", Out);
  EXPECT_TRUE(File.Write(std::string(3 * kOutputBufferBytes / 2, 'x')));
  EXPECT_TRUE(File.Write("end\n"));
  EXPECT_FALSE(fs::exists(Out));
  File.Commit();
  EXPECT_EQ(ReadAll(Out), std::string(3 * kOutputBufferBytes / 2, 'x') + "end\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.txt"});
}

TEST_F(OutputFolder, AFileNotCommittedLeavesNothing) {
  WriteAll(Out, "old");
  { OutputFile("out", Out).Write("new"); }
  EXPECT_EQ(ReadAll(Out), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.txt"});
}

TEST_F(OutputFolder, TheFileReplacedKeepsItsPermissions) {
  WriteAll(Out, "old");
  fs::permissions(Out, fs::perms::owner_read | fs::perms::owner_write);
  OutputFile File("out", Out);
  File.Write("new");
  File.Commit();
  EXPECT_EQ(ReadAll(Out), "new");
  EXPECT_EQ(fs::status(Out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// What lands at the destination between the creation and the rename.
struct SwapCase {
  const char* Name;
  std::function<void(const fs::path& Dir, const fs::path& Out)> Swap;
  const char* Problem;
};

class SwappedDestination : public OutputFolder, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwappedDestination, IsRefusedAtTheRenameAndLeftAsItIs) {
  WriteAll(Dir / "victim", "victim");
  WriteAll(Dir / "input", "input");
  NoteInputPath((Dir / "input").string());
  std::optional<OutputFile> File;
  File.emplace("out", Out);
  File->Write("trace");
  GetParam().Swap(Dir, Out);
  auto Before = Names();
  std::erase_if(Before, [](const std::string& Name) { return Name.starts_with(".out.txt.pei-emu-new-"); });
  const std::string Message = MessageOf([&] { File->Commit(); });
  EXPECT_NE(Message.find(std::string("out: ") + GetParam().Problem), std::string::npos) << Message;
  EXPECT_NE(Message.find("(no file written)"), std::string::npos) << Message;
  EXPECT_EQ(ReadAll(Dir / "victim"), "victim");
  EXPECT_EQ(ReadAll(Dir / "input"), "input");
  EXPECT_EQ(Names(), Before);  // the swapped-in entry stays, the new file is gone
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwappedDestination,
    ::testing::Values(
        SwapCase{"LinkToAnotherFile", [](auto& D, auto& O) { fs::create_symlink(D / "victim", O); },
                 "is a symbolic link put there since the path was resolved (not followed)"},
        SwapCase{"DanglingLink", [](auto& D, auto& O) { fs::create_symlink(D / "nowhere", O); },
                 "is a symbolic link put there"},
        SwapCase{"Fifo", [](auto&, auto& O) { ASSERT_EQ(::mkfifo(O.c_str(), 0600), 0); }, "is a FIFO"},
        SwapCase{"Folder", [](auto&, auto& O) { fs::create_directory(O); }, "is a directory"},
        SwapCase{"HardLinkToAnInput", [](auto& D, auto& O) { fs::create_hard_link(D / "input", O); },
                 "is the run's input"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Past the file size limit: the write fails with the system's reason, the
// new file goes, the file that was there stays.
TEST_F(OutputFolder, AFailedWriteLeavesTheDestinationAsItWas) {
  WriteAll(Out, "old");
  OutputFile File("out", Out);
  {
    const FileSizeLimit Limit(4096);
    EXPECT_FALSE(File.Write(std::string(2 * kOutputBufferBytes, 'x')));
  }
  EXPECT_FALSE(File.Write("more"));
  EXPECT_EQ(MessageOf([&] { File.Commit(); }), "out: write failed: File too large (the file is left as it was)");
  EXPECT_EQ(ReadAll(Out), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.txt"});
}

TEST_F(OutputFolder, AnAppendIsWholeRecords) {
  AppendWholeRecords("blocks", Out.string(), "a\n");
  AppendWholeRecords("blocks", Out.string(), "b\nc\n");
  EXPECT_EQ(ReadAll(Out), "a\nb\nc\n");
}

// A write that stops part way is cut off again: the file only ever holds
// whole records.
TEST_F(OutputFolder, AFailedAppendLeavesNoPartOfIt) {
  WriteAll(Out, "a\n");
  std::string Message;
  {
    const FileSizeLimit Limit(16);
    Message = MessageOf([&] { AppendWholeRecords("blocks", Out.string(), std::string(64, 'b') + "\n"); });
  }
  EXPECT_EQ(Message, "blocks: append failed: File too large (nothing appended)");
  EXPECT_EQ(ReadAll(Out), "a\n");
}

TEST_F(OutputFolder, AnAppendRefusesAFifoWithoutWaiting) {
  ASSERT_EQ(::mkfifo(Out.c_str(), 0600), 0);
  EXPECT_NE(MessageOf([&] { AppendWholeRecords("blocks", Out.string(), "a\n"); }).find("blocks: is a FIFO"),
            std::string::npos);
}

TEST_F(OutputFolder, AnAppendRefusesAnInputOfTheProcess) {
  WriteAll(Out, "input");
  ReadInputFile(Out.string(), InputKind::Coverage);
  EXPECT_NE(MessageOf([&] { AppendWholeRecords("blocks", (Dir / "." / "out.txt").string(), "a\n"); })
                .find("is the run's input"),
            std::string::npos);
  EXPECT_EQ(ReadAll(Out), "input");
}

}  // namespace
}  // namespace pei
