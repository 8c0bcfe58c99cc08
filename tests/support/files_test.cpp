/*
 * Tests where the data folder lies, how its path is shown and how files in it are written, against
 * real environment variables and a real temporary folder. ScopedEnvironment changes a variable for
 * one scope, freshFolder gives a file test a root of its own, which the test removes at its end,
 * and modeOf reads back permissions. The environment belongs to the whole process, so tests that
 * change it must not run at the same time on several threads.
 */
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/support/atomic_file.hpp"
#include "kit/support/data_folder.hpp"

namespace velmor::support {
namespace {

// Sets a variable, or unsets it for a null value, until the end of the scope. The name is kept as
// a bare pointer, so it must outlive the object, as a literal does.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, since setenv may invalidate what getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    // Empty when the variable was not set, so that the destructor unsets it again; a variable set
    // to "" is restored as "".
    std::optional<std::string> old_;
};

std::filesystem::path freshFolder() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-files-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
    // 0600.
    return info.st_mode & 07777;
}

TEST(DataFolderTest, FollowsXdgRulesAndNeverAnswersARelativePath) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;  // empty: the password entry's home decides
    };
    // An empty or relative XDG_DATA_HOME falls back to HOME. When HOME is relative or unset as
    // well, the answer depends on the machine's user, so those rows check only that the path is
    // absolute.
    const Case cases[] = {
        {"/x/data", "/home/a", "/x/data/Velmor"},
        {"relative/data", "/home/a", "/home/a/.local/share/Velmor"},
        {"", "/home/a", "/home/a/.local/share/Velmor"},
        {nullptr, "/home/b", "/home/b/.local/share/Velmor"},
        {nullptr, "not-absolute", ""},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        ScopedEnvironment xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnvironment home("HOME", c.home);
        const auto folder = dataFolder();
        EXPECT_TRUE(folder.is_absolute()) << folder;
        if (!c.expected.empty()) {
            EXPECT_EQ(folder, c.expected);
        }
    }
}

TEST(DataFolderTest, ShownPathAbbreviatesOnlyTheHomeFolder) {
    ScopedEnvironment home("HOME", "/home/ann");
    EXPECT_EQ(shownPath("/home/ann/.local/share/Velmor/paired-devices.json"),
              "~/.local/share/Velmor/paired-devices.json");
    EXPECT_EQ(shownPath("/home/an/.local/share/Velmor/x.json"), "/home/an/.local/share/Velmor/x.json");
    // As text this path begins with /home/ann, so a comparison that ignored the folder boundary
    // would shorten it to "~ex/file".
    EXPECT_EQ(shownPath("/home/annex/file"), "/home/annex/file");
    EXPECT_EQ(shownPath("/srv/file"), "/srv/file");
}

TEST(DataFolderTest, PrivateFolderIsMadeOwnerOnlyAndRefusesALink) {
    const auto root = freshFolder();
    const auto folder = root / "a" / "b";
    // The folder exists beforehand and is opened to 0755, so the call has to tighten an existing
    // folder, not just create one with the right mode.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    makePrivateFolder(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
    std::filesystem::create_directory_symlink(folder, root / "link");
    EXPECT_THROW(makePrivateFolder(root / "link"), DataFolderError);
    std::filesystem::remove_all(root);
}

TEST(AtomicFileTest, WritesPrivateFilesInPrivateFoldersAndReadsThemBack) {
    const auto root = freshFolder();
    const AtomicFile file(root / "new" / "record.json");
    // Neither the file nor its folder exists yet: reading gives nullopt rather than throwing, and
    // the first write creates both.
    EXPECT_EQ(file.read(), std::nullopt);
    file.write("first");
    file.write(std::string_view("second"));
    EXPECT_EQ(file.readText(), "second");
    EXPECT_EQ(modeOf(file.path()), 0600u);
    EXPECT_EQ(modeOf(root / "new"), 0700u);
    // Only the target remains: no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "new"), {}), 1);
    EXPECT_TRUE(file.remove());
    // The result tells whether a file was there to remove, so a second call answers false without
    // an error.
    EXPECT_FALSE(file.remove());
    std::filesystem::remove_all(root);
}

TEST(AtomicFileTest, DoesNotFollowASymbolicLinkWhenReading) {
    const auto root = freshFolder();
    AtomicFile(root / "real").write("secret");
    std::filesystem::create_symlink(root / "real", root / "link");
    // A link is an error here, unlike a missing file, which reads as nullopt.
    EXPECT_THROW(AtomicFile(root / "link").read(), std::system_error);
    // A save replaces the link itself, never the file it points at.
    AtomicFile(root / "link").write("new");
    EXPECT_EQ(AtomicFile(root / "real").readText(), "secret");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velmor::support
