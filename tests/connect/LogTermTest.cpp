#include "connect/LogTerm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "connect/ConnectHelpers.h"

using namespace sorvik;
namespace fs = std::filesystem;

namespace {

// Records what the view would receive, and how big the file was right then.
class TRecordingSink : public ITerminalSink {
public:
    explicit TRecordingSink(fs::path aFile) : FFile(std::move(aFile)) {}
    void WriteLine(const std::string& aText) override { Record("line", aText); }
    void WriteChars(const std::string& aText) override { Record("chars", aText); }

    struct TEntry {
        std::string Kind;
        std::string Text;
        std::uintmax_t FileSizeThen;
    };
    std::vector<TEntry> Entries;

    std::string AllText() const
    {
        std::string all;
        for (const auto& e : Entries)
            all += e.Text;
        return all;
    }

private:
    void Record(const std::string& aKind, const std::string& aText)
    {
        std::error_code ec;
        const auto size = fs::file_size(FFile, ec);
        Entries.push_back({aKind, aText, ec ? 0 : size});
    }
    fs::path FFile;
};

class LogTermTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "logterm-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        Dir = templ;
        SetShortDateFormat("dd.mm.yyyy");
    }
    void TearDown() override { fs::remove_all(Dir); }
    static std::string ReadFile(const fs::path& aPath)
    {
        std::ifstream in(aPath, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path Dir;
};

}  // namespace

TEST_F(LogTermTest, ViewGetsTheFilesTextFirstAsLinesOrChars)
{
    struct {
        TLogFormatFlags Flags;
        bool TermChar;
        const char* Kind;
    } cases[] = {
        {HttpLogFlags, false, "line"},
        {HttpLogFlags, true, "chars"},
        {MainLogFlags, false, "chars"},
    };
    for (const auto& c : cases) {
        const fs::path file = Dir / "view.log";
        fs::remove(file);
        TRecordingSink sink(file);
        TFileTermLogger logger;
        logger.SetLogFlags(c.Flags);
        logger.SetMaxLineLength(0);
        logger.SetTermChar(c.TermChar);
        logger.SetTerminal(&sink);
        logger.SetAutoOpen(true);
        logger.SetLogFile(file.string());
        logger.Log("C", 8, "request");
        logger.Log("C", 0x28, "headers");
        logger.Log("C", 0x28, "more");

        ASSERT_EQ(sink.Entries.size(), 3u);
        std::uintmax_t written = 0;
        for (const auto& e : sink.Entries) {
            EXPECT_EQ(e.Kind, c.Kind);
            EXPECT_EQ(e.FileSizeThen, written);  // the view first, then the file
            written += e.Text.size();
        }
        EXPECT_EQ(sink.AllText(), ReadFile(file));
    }
}

TEST_F(LogTermTest, UnopenableFileStillFeedsTheView)
{
    TRecordingSink sink(Dir / "none");
    std::vector<std::string> errors;
    TFileTermLogger logger;
    logger.SetLogFlags(HttpLogFlags);
    logger.SetTerminal(&sink);
    logger.SetLogFile((Dir / "missing" / "app.log").string());
    logger.OnException = [&](TLogger*, const std::exception& E) { errors.push_back(E.what()); };
    logger.Open();
    EXPECT_TRUE(logger.Active());
    logger.Log("", 1, "a");
    logger.Log("", 1, "b");
    EXPECT_EQ(sink.AllText(), "\r\nab");
    EXPECT_EQ(errors.size(), 1u);

    logger.SetTerminal(nullptr);
    logger.Log("", 1, "c");  // no view: nothing, and no error
    EXPECT_EQ(errors.size(), 1u);
}
