/*
 * Drives the file commands and the transfer records by command name and JSON arguments, and checks
 * answers, error texts and what is left on disk. FileCommands points HOME and XDG_CONFIG_HOME into
 * a temporary folder, so the desktop the commands look up is a disposable one; PartialFiles builds
 * on it with helpers for slices. Many refusals are checked twice, by the error and by listing the
 * folders afterwards. Environment variables belong to the whole process, so these tests must not
 * run at the same time within one process.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/testing.hpp"
#include <sodium.h>

#include "base/hex.hpp"
#include "files/file_access.hpp"

namespace quorvane::files {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::AppFixture;
using quorvane::testing::TempDir;

// Sets an environment variable for the scope; restores the old value after.
class ScopedEnv {
 public:
  // A missing value unsets the variable for the scope.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied before the change, since the pointer from getenv may go stale once setenv runs. old_
    // stays empty when the variable was not set, which tells the destructor to unset it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Replaces the content of an existing file; the parent folder must be there already. The stream
// closes on return, so the next command sees all the bytes.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A missing file reads as "", so tests that must tell it from an empty one use fs::exists or tree.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path below `root`, for checking that nothing appeared where it must not.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // The iterator does not descend through links to folders: such a link is listed as an entry, but
  // not what lies behind it. Whatever lands in the link's target has to be looked for there.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// A home with a desktop folder, a sibling folder outside it, and no user-dirs file.
class FileCommands : public AppFixture {
 protected:
  // The config folder is named but not created, so the desktop falls back to ~/Desktop until a
  // test writes user-dirs.dirs.
  FileCommands()
      : home_env_("HOME", home_.path().string()),
        config_env_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
        desktop_(home_.path() / "Desktop"),
        outside_(home_.path() / "outside") {
    fs::create_directories(desktop_);
    fs::create_directories(outside_);
  }
  // The default data is "hi" as byte values. Success and failure both come back as text, so one
  // comparison covers either outcome and shows the error when it is unexpected.
  std::string save(const std::string& path, const std::vector<int>& data = {104, 105}) {
    auto result = call("save_file", json{{"path", path}, {"data", data}}.dump());
    return result.ok() ? "ok" : result.error();
  }

  // Members are built in this order and destroyed in reverse: the variables take their values from
  // home_, and are restored before the temporary folder goes. AppFixture, as the base, is built
  // before any of them.
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv config_env_;
  fs::path desktop_;
  fs::path outside_;
};

TEST_F(FileCommands, DesktopFolderFollowsUserDirsFile) {
  EXPECT_EQ(ok("get_downloads_dir"), json(desktop_.string()));
  fs::create_directories(home_.path() / "config");
  write_file(home_.path() / "config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  // The file is looked up afresh on each call, so the change shows at once. The comment line and
  // the downloads entry are passed over, and $HOME is replaced by the temporary home.
  EXPECT_EQ(ok("get_downloads_dir"), json((home_.path() / "Schreibtisch").string()));
  write_file(home_.path() / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
  EXPECT_EQ(ok("get_downloads_dir"), json("/srv/desk"));
}

TEST_F(FileCommands, ListingHidesDotEntriesAndPutsFoldersFirst) {
  fs::create_directories(desktop_ / ".git");
  fs::create_directories(desktop_ / "c");
  write_file(desktop_ / "B", "12345");
  write_file(desktop_ / "a", "");
  write_file(desktop_ / "ab", "");
  fs::create_directory_symlink(outside_, desktop_ / "link");

  json entries = ok("list_directory", json{{"path", desktop_.string()}}.dump());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e["name"]);
  // "c" leads as the only folder. The others sort as a, ab, b, link; by plain byte value "B"
  // (0x42) would come before "a" (0x61).
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "ab", "B", "link"}));
  EXPECT_EQ(entries[3].dump(), json({{"name", "B"}, {"size", 5}, {"is_dir", false},
                                     {"path", (desktop_ / "B").string()}}).dump());
  EXPECT_EQ(entries[4]["is_dir"], false);  // a link to a folder is not listed as one
  EXPECT_EQ(err("list_directory", json{{"path", (desktop_ / "missing").string()}}.dump()),
            "failed to read directory: No such file or directory");
}

TEST_F(FileCommands, ListingSortsByUnicodeLowerCaseAndShowsBadNamesReadably) {
  write_file(desktop_ / "\xc3\x89t\xc3\xa9", "");  // Été
  // The literal is split because a hex escape takes every hex digit that follows: "\xa9a" would be
  // read as one escape, not as a byte and the letter a.
  write_file(desktop_ / "\xc3\xa9" "a", "");          // éa
  write_file(desktop_ / "z\xff", "");             // not UTF-8
  json entries = ok("list_directory", json{{"path", desktop_.string()}}.dump());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e["name"]);
  // Lower-cased, "Été" becomes "été" and follows "éa", as t comes after a. "z" is 0x7a and
  // precedes the first byte of "é", 0xc3. The stray 0xff is shown as the replacement character
  // U+FFFD, bytes ef bf bd.
  EXPECT_EQ(names, (std::vector<std::string>{"z\xef\xbf\xbd", "\xc3\xa9" "a", "\xc3\x89t\xc3\xa9"}));
}

TEST_F(FileCommands, ChunksAreFullLengthUntilTheEnd) {
  std::string content(300'000, '\0');
  // Neighbouring bytes differ, so a chunk read one byte off would not match.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const fs::path file = desktop_ / "big.bin";
  write_file(file, content);
  auto chunk = [&](std::uint64_t offset, std::uint64_t length) {
    return ok("read_file_chunk", json{{"path", file.string()}, {"offset", offset}, {"length", length}}.dump());
  };
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };

  // The million bytes asked for are capped at 262,144. Base64 turns each started group of 3 bytes
  // into 4 characters: 87,382 groups give 349,528.
  EXPECT_EQ(chunk(0, 1'000'000).get<std::string>().size(), 349'528u);
  EXPECT_EQ(chunk(65'536, 65'536), json(base64(bytes(content.substr(65'536, 65'536)))));
  // Only 10 bytes are left from here, and they come back without an error.
  EXPECT_EQ(chunk(299'990, 65'536), json(base64(bytes(content.substr(299'990)))));
  // At the end of the file, and far past it, the answer is empty text: seeking beyond the end is
  // allowed, and the read then finds nothing.
  EXPECT_EQ(chunk(300'000, 10), json(""));
  EXPECT_EQ(chunk(900'000, 10), json(""));
  // rfind with position 0 finds the text only at the very start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(err("read_file_chunk", json{{"path", file.string()}, {"offset", -1}, {"length", 1}}.dump())
                .rfind("invalid args `offset` for command `read_file_chunk`: ", 0),
            0u);
  EXPECT_EQ(err("read_file_chunk", json{{"path", (desktop_ / "nope").string()}, {"offset", 0}, {"length", 1}}.dump()),
            "failed to open file: No such file or directory");
}

TEST_F(FileCommands, Base64MatchesTheStandardAlphabetWithPadding) {
  auto encode = [](const std::string& s) { return base64(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); };
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  // The bits 11111011 11111111 split into 62, 63 and, after two zero bits are added, 60: "+", "/"
  // and "8". This covers the two characters in which the URL-friendly alphabet differs.
  EXPECT_EQ(encode("\xfb\xff"), "+/8=");
}

TEST_F(FileCommands, SavingWritesInsideTheDesktopAndReplacesExistingFiles) {
  // The folders sub and deeper do not exist yet; saving makes them.
  EXPECT_EQ(save((desktop_ / "sub" / "deeper" / "photo.jpg").string()), "ok");
  EXPECT_EQ(read_file(desktop_ / "sub" / "deeper" / "photo.jpg"), "hi");

  write_file(desktop_ / "note.txt", "old");
  // A neighbour with the name a simple temporary file for note.txt would get. It must survive the
  // replacement below.
  write_file(desktop_ / "note.tmp", "the user's own file");
  // The "." step is resolved, so this replaces the existing note.txt. The bytes spell "new".
  EXPECT_EQ(save((desktop_ / "." / "note.txt").string(), {110, 101, 119}), "ok");
  EXPECT_EQ(read_file(desktop_ / "note.txt"), "new");
  EXPECT_EQ(read_file(desktop_ / "note.tmp"), "the user's own file");
  // The whole listing is compared, which also shows that no temporary file stays behind.
  EXPECT_EQ(tree(desktop_), (std::set<std::string>{"sub", "sub/deeper", "sub/deeper/photo.jpg", "note.txt", "note.tmp"}));
}

TEST_F(FileCommands, EveryEscapeIsRefusedAndCreatesNothingOutside) {
  fs::create_directory_symlink(outside_, desktop_ / "out-link");
  write_file(outside_ / "victim.txt", "keep");
  fs::create_symlink(outside_ / "victim.txt", desktop_ / "victim-link");
  fs::create_directories(desktop_ / "folder");
  const std::string d = desktop_.string();

  struct Case {
    std::string path;
    std::string error;
  };
  // The cases climb out by "..", name a place outside, use a relative path, or pass through a
  // link. "-evil" is a sibling whose name merely begins with the desktop's path, so a comparison
  // of text prefixes would let it in. Errors about links name the resolved target, not the path
  // sent. The last three name a folder, where a file is needed.
  const std::vector<Case> cases = {
      {d + "/../outside/x.txt", "path escapes allowed directory: " + d + "/../outside/x.txt"},
      {d + "/sub/../../outside/x.txt", "path escapes allowed directory: " + d + "/sub/../../outside/x.txt"},
      {outside_.string() + "/x.txt", "path escapes allowed directory: " + outside_.string() + "/x.txt"},
      {"Desktop/x.txt", "path escapes allowed directory: Desktop/x.txt"},
      {d + "-evil/x.txt", "path escapes allowed directory: " + d + "-evil/x.txt"},
      {d + "/out-link/x.txt", "path escapes allowed directory: " + outside_.string() + "/x.txt"},
      {d + "/out-link/new/deeper/x.txt",
       "path escapes allowed directory: " + outside_.string() + "/new/deeper/x.txt"},
      {d + "/victim-link", "path escapes allowed directory: " + outside_.string() + "/victim.txt"},
      {d, "path escapes allowed directory: " + d},
      {d + "/", "path escapes allowed directory: " + d},
      {d + "/folder", "destination is a directory: " + d + "/folder"},
  };
  // Taken after the links and the folder are set up, so that anything a refused save creates, such
  // as "sub", shows as a difference.
  const auto desktop_before = tree(desktop_);
  for (const Case& c : cases) {
    EXPECT_EQ(save(c.path), c.error) << c.path;
  }
  // Also shows that new/deeper was not made behind out-link before the refusal.
  EXPECT_EQ(tree(outside_), (std::set<std::string>{"victim.txt"}));
  EXPECT_EQ(read_file(outside_ / "victim.txt"), "keep");
  EXPECT_EQ(tree(desktop_), desktop_before);
}

TEST_F(FileCommands, ExistingTempNamedLinkIsNeverFollowed) {
  // An attacker-placed link where a predictable temporary name would go.
  fs::create_symlink(outside_ / "target", desktop_ / "photo.tmp");
  EXPECT_EQ(save((desktop_ / "photo.jpg").string()), "ok");
  // The link's target does not exist, so writing through the link would have created it here.
  EXPECT_FALSE(fs::exists(outside_ / "target"));
  EXPECT_EQ(read_file(desktop_ / "photo.jpg"), "hi");
}

TEST_F(FileCommands, MissingDesktopCannotBeResolved) {
  fs::remove_all(desktop_);
  // Saving does not make a missing desktop folder; its real path has to be found before anything
  // is written.
  EXPECT_EQ(save((desktop_ / "x").string()), "failed to canonicalize base dir: No such file or directory");
  EXPECT_FALSE(fs::exists(desktop_));
}

TEST_F(FileCommands, PathsHoldingNulAreRefusedByEveryFileCommand) {
  write_file(desktop_ / "report.pdf", "the real report");
  write_file(desktop_ / "plain.txt", "plain");
  // The NUL is appended as a one-character string, because a literal holding it would be cut there
  // when converted. Read as a C string, this path would name report.pdf, whose content is checked
  // next.
  const std::string nul_path = (desktop_ / "report.pdf").string() + std::string(1, '\0') + ".txt";
  EXPECT_EQ(save(nul_path), "path contains a NUL byte");
  EXPECT_EQ(read_file(desktop_ / "report.pdf"), "the real report");
  EXPECT_EQ(err("read_file_chunk", json{{"path", (desktop_ / "plain.txt").string() + std::string(1, '\0') + ".png"},
                                        {"offset", 0}, {"length", 10}}.dump()),
            "path contains a NUL byte");
  // Cut at the NUL, this path would list the desktop itself and appear to succeed.
  EXPECT_EQ(err("list_directory", json{{"path", desktop_.string() + std::string(1, '\0') + "/sub"}}.dump()),
            "path contains a NUL byte");
  EXPECT_EQ(tree(desktop_), (std::set<std::string>{"report.pdf", "plain.txt"}));
}

TEST_F(FileCommands, OnlyRegularFilesAreRead) {
  const fs::path fifo = desktop_ / "pipe";
  // Readable by its owner, so opening it is not refused for lack of permission.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  write_file(outside_ / "target.txt", "via a link");
  fs::create_symlink(outside_ / "target.txt", desktop_ / "link.txt");
  auto chunk = [&](const std::string& path) {
    return call("read_file_chunk", json{{"path", path}, {"offset", 0}, {"length", 100}}.dump());
  };
  // A FIFO with no writer would block a plain open or read for ever.
  for (const std::string& path : {fifo.string(), desktop_.string(), std::string("/dev/null")}) {
    // A folder and /dev/null can both be opened for reading, so it is the check of the opened
    // file's type that has to refuse them.
    auto result = chunk(path);
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error(), "not a regular file: " + path);
  }
  auto linked = chunk((desktop_ / "link.txt").string());
  ASSERT_TRUE(linked.ok()) << linked.error();
  // "via a link" in Base64: opening follows the link, and the type checked is that of the file
  // behind it.
  EXPECT_EQ(linked.value(), json("dmlhIGEgbGluaw=="));
}

TEST_F(FileCommands, HiddenNamesAreNeverWritten) {
  write_file(desktop_ / ".profile", "keep");
  fs::create_directories(desktop_ / ".config");
  fs::create_directories(desktop_ / "docs");
  // Both links have visible names but lead to hidden ones, so the check has to look at the
  // resolved path.
  fs::create_symlink(desktop_ / ".profile", desktop_ / "profile-link");
  fs::create_directory_symlink(desktop_ / ".config", desktop_ / "config-link");
  const std::string d = desktop_.string();
  // A dot at the start of any step below the desktop is enough: .config is refused although
  // x.desktop itself is visible. For the two links the error names the hidden path they lead to.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {d + "/.profile", "hidden file names are not allowed: " + d + "/.profile"},
      {d + "/.bashrc", "hidden file names are not allowed: " + d + "/.bashrc"},
      {d + "/.config/autostart/x.desktop", "hidden file names are not allowed: " + d + "/.config/autostart/x.desktop"},
      {d + "/docs/.hidden", "hidden file names are not allowed: " + d + "/docs/.hidden"},
      {d + "/profile-link", "hidden file names are not allowed: " + d + "/.profile"},
      {d + "/config-link/x.txt", "hidden file names are not allowed: " + d + "/.config/x.txt"},
  };
  const auto before = tree(desktop_);
  for (const auto& [path, error] : cases) EXPECT_EQ(save(path), error) << path;
  EXPECT_EQ(tree(desktop_), before);
  EXPECT_EQ(read_file(desktop_ / ".profile"), "keep");
  // The counterpart to docs/.hidden: the same folder accepts a visible name.
  EXPECT_EQ(save(d + "/docs/visible.txt"), "ok");
}

TEST_F(FileCommands, ADesktopThatIsTheHomeFolderSendsFilesToASubfolder) {
  const fs::path home = home_.path();
  fs::create_directories(home / "config");
  write_file(home / ".bashrc", "the user's shell settings");
  write_file(home / "notes.txt", "the user's notes");
  const fs::path stand_in = home / "Quorvane";

  // Three spellings of the home folder, with a trailing slash, bare, and ending in "/.". All must
  // be recognised as the same folder, which comparing the text would miss.
  const std::vector<std::string> lines = {"XDG_DESKTOP_DIR=\"$HOME/\"", "XDG_DESKTOP_DIR=\"$HOME\"",
                                         "XDG_DESKTOP_DIR=\"" + home.string() + "/.\""};
  for (const std::string& line : lines) {
    write_file(home / "config" / "user-dirs.dirs", line + "\n");
    EXPECT_EQ(ok("get_downloads_dir"), json(stand_in.string())) << line;
    EXPECT_EQ(save((home / ".bashrc").string()), "path escapes allowed directory: " + (home / ".bashrc").string());
    EXPECT_EQ(save((home / "notes.txt").string()), "path escapes allowed directory: " + (home / "notes.txt").string());
  }
  EXPECT_FALSE(fs::exists(stand_in));  // refused paths make nothing, not even the subfolder
  EXPECT_EQ(save((stand_in / "photo.jpg").string()), "ok");
  EXPECT_EQ(read_file(stand_in / "photo.jpg"), "hi");
  EXPECT_EQ(read_file(home / ".bashrc"), "the user's shell settings");
  EXPECT_EQ(read_file(home / "notes.txt"), "the user's notes");

  // A desktop above the home folder does not reach the home folder's own files either.
  write_file(home / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + home.parent_path().string() + "\"\n");
  EXPECT_EQ(save((home / "notes.txt").string()), "path escapes allowed directory: " + (home / "notes.txt").string());
  EXPECT_EQ(read_file(home / "notes.txt"), "the user's notes");
}

TEST_F(FileCommands, DataOfWrongTypeIsRefusedBeforeTheHandler) {
  // Base64 text is not accepted here; this command takes an array of byte values.
  EXPECT_EQ(err("save_file", json{{"path", (desktop_ / "x").string()}, {"data", "aGk="}}.dump())
                .rfind("invalid args `data` for command `save_file`: ", 0),
            0u);
  // 256 does not fit in a byte. The whole call is refused rather than the value wrapped to 0.
  EXPECT_EQ(err("save_file", json{{"path", (desktop_ / "x").string()}, {"data", {1, 256}}}.dump())
                .rfind("invalid args `data` for command `save_file`: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(desktop_ / "x"));
}


// Receives written slice by slice into a hidden partial file, then renamed.
class PartialFiles : public FileCommands {
 protected:
  static std::string b64(const std::string& text) {
    return base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Expects success. The answer is the number of bytes in this slice, not the size of the file so
  // far.
  json write(const std::string& id, std::uint64_t offset, const std::string& text) {
    return ok("write_partial_file", json{{"transferId", id}, {"offset", offset}, {"data", b64(text)}}.dump());
  }
  // Gives the final path or the error as text, so both can be compared in the same way.
  std::string finish(const std::string& id, const std::string& name) {
    auto result = call("finish_partial_file", json{{"transferId", id}, {"fileName", name}}.dump());
    return result.ok() ? result.value().get<std::string>() : result.error();
  }
};

TEST_F(PartialFiles, SlicesGoToAHiddenFileThatBecomesAFreeNameAndNeverReplacesOne) {
  const std::string id = "01HZX3K9Q2M4N5P6R7S8T9V0WX";
  json opened = ok("open_partial_file", json{{"transferId", id}}.dump());
  EXPECT_EQ(opened["size"], 0);
  // The leading dot keeps an unfinished file out of list_directory, which leaves hidden entries
  // out.
  EXPECT_EQ(opened["path"], (desktop_ / (".quorvane-" + id + ".part")).string());
  EXPECT_EQ(write(id, 0, "hello "), json(6));
  EXPECT_EQ(write(id, 6, "world"), json(5));
  EXPECT_EQ(ok("get_partial_file_size", json{{"transferId", id}}.dump()), json(11));
  // A slice written again over the end cuts what followed it.
  EXPECT_EQ(write(id, 6, "there"), json(5));
  // The file holds 11 bytes; writing at 99 would leave a gap that no slice had filled.
  EXPECT_EQ(err("write_partial_file", json{{"transferId", id}, {"offset", 99}, {"data", b64("x")}}.dump()),
            "offset beyond the data held");
  // In turn: characters outside the alphabet, a length that is no multiple of 4, padding before
  // the end, nothing but padding, missing padding, and a line break inside.
  for (const std::string bad : {"not base64!", "QUJD=", "QU=D", "====", "QUJDRA", "QU\nJD"}) {
    EXPECT_EQ(err("write_partial_file", json{{"transferId", id}, {"offset", 11}, {"data", bad}}.dump()), "invalid base64 data") << bad;
  }
  // Every tail length decodes to exactly its bytes.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Sizes 0 to 5 cover each remainder of a division by 3, and thus each form of padding; 256
  // covers every byte value. Each write starts at 11 again, so the file holds "hello there" and
  // the current tail.
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 256}) {
    EXPECT_EQ(write(id, 11, all.substr(0, size)), json(size));
    EXPECT_EQ(read_file(desktop_ / (".quorvane-" + id + ".part")), "hello there" + all.substr(0, size));
  }
  // An empty slice still cuts the file at its offset: the 256 bytes of the last round go, and the
  // 11 of "hello there" remain to be finished.
  write(id, 11, "");

  write_file(desktop_ / "x.png", "older");
  write_file(desktop_ / "x (1).png", "older too");
  // x.png and x (1).png are taken, so the next free number is 2, placed before the extension.
  EXPECT_EQ(finish(id, "x.png"), (desktop_ / "x (2).png").string());
  EXPECT_EQ(read_file(desktop_ / "x (2).png"), "hello there");
  EXPECT_EQ(read_file(desktop_ / "x.png"), "older");
  // Null, not 0: the partial file was renamed away and no longer exists.
  EXPECT_EQ(ok("get_partial_file_size", json{{"transferId", id}}.dump()), json());
  EXPECT_EQ(tree(desktop_), (std::set<std::string>{"x.png", "x (1).png", "x (2).png"}));

  ok("open_partial_file", json{{"transferId", "second"}}.dump());
  write("second", 0, "abc");
  EXPECT_EQ(finish("second", "notes"), (desktop_ / "notes").string());
  ok("open_partial_file", json{{"transferId", "third"}}.dump());
  // Without an extension the number goes at the end. No slice was written, so an empty file can be
  // finished too.
  EXPECT_EQ(finish("third", "notes"), (desktop_ / "notes (1)").string());
}

TEST_F(PartialFiles, IdsNamesAndLinksThatCouldEscapeAreRefused) {
  // The last id is built with its length, since the NUL would otherwise end it after "a".
  for (const std::string& id : std::vector<std::string>{"", "../x", "a/b", ".hidden", std::string(65, 'a'), std::string("a\0b", 3)}) {
    EXPECT_EQ(err("open_partial_file", json{{"transferId", id}}.dump()).rfind("invalid transfer id: ", 0), 0u) << id;
  }
  ok("open_partial_file", json{{"transferId", "t1"}}.dump());
  // Names here follow other rules than ids; 256 bytes is one more than Linux file systems commonly
  // allow for a name.
  for (const std::string& name : std::vector<std::string>{"", ".bashrc", "../x", "a/b", std::string("a\0b", 3), std::string(256, 'n')}) {
    EXPECT_EQ(finish("t1", name).rfind("invalid file name: ", 0), 0u) << name;
  }
  // A partial file planted as a link to a file outside is never opened through it.
  write_file(outside_ / "target", "keep");
  fs::create_symlink(outside_ / "target", desktop_ / ".quorvane-t2.part");
  EXPECT_EQ(err("open_partial_file", json{{"transferId", "t2"}}.dump()).rfind("failed to open partial file: ", 0), 0u);
  EXPECT_EQ(err("write_partial_file", json{{"transferId", "t2"}, {"offset", 0}, {"data", b64("x")}}.dump())
                .rfind("failed to open partial file: ", 0),
            0u);
  EXPECT_EQ(read_file(outside_ / "target"), "keep");
  // Discarding removes the partial file only, and is quiet when there is none.
  ok("discard_partial_file", json{{"transferId", "t1"}}.dump());
  ok("discard_partial_file", json{{"transferId", "t1"}}.dump());
  EXPECT_FALSE(fs::exists(desktop_ / ".quorvane-t1.part"));
  // Asks about the link itself, as fs::exists would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(desktop_ / ".quorvane-t2.part"));
}

TEST_F(PartialFiles, HashStepsAddUpToTheWholeFilesSha256) {
  const fs::path file = outside_ / "nine-mib.bin";
  // One step covers 8 MiB, so this file needs two. The extra 17 bytes leave an incomplete 64-byte
  // block at the end.
  std::string content(9 * 1024 * 1024 + 17, 'q');
  write_file(file, content);
  json first = ok("sha256_file_step", json{{"jobId", "h1"}, {"path", file.string()}}.dump());
  EXPECT_EQ(first["done"], false);
  EXPECT_EQ(first["hashed"], 8 * 1024 * 1024);
  // The same jobId carries on where the first step stopped; the count is of all bytes hashed so
  // far.
  json last = ok("sha256_file_step", json{{"jobId", "h1"}, {"path", file.string()}}.dump());
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["hashed"], content.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  EXPECT_EQ(last["sha256"], to_hex(std::span<const std::uint8_t>(digest, sizeof digest)));
  write_file(outside_ / "empty", "");
  // The well-known SHA-256 of empty input, reached in a single step.
  EXPECT_EQ(ok("sha256_file_step", json{{"jobId", "h2"}, {"path", (outside_ / "empty").string()}}.dump())["sha256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Every length around the 64-byte block and its padding, against libsodium's SHA-256.
TEST_F(PartialFiles, HashesOfEveryLengthAroundABlockMatchTheReference) {
  std::string content;
  for (int i = 0; i < 3000; ++i) content += static_cast<char>((i * 131 + 7) & 0xff);
  // Padding adds one byte and an 8-byte length: 55 bytes just fill a block (55 + 9 = 64), while 56
  // need a second one. 119 and 120 are the same edge one block later.
  for (std::size_t size : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 2999}) {
    const fs::path file = outside_ / ("len-" + std::to_string(size));
    write_file(file, content.substr(0, size));
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), size);
    // Each size has its own jobId, so no hash continues another.
    json step = ok("sha256_file_step", json{{"jobId", "len" + std::to_string(size)}, {"path", file.string()}}.dump());
    EXPECT_EQ(step["sha256"], to_hex(std::span<const std::uint8_t>(digest, sizeof digest))) << size;
  }
}

TEST_F(PartialFiles, PreviewsReadSmallFilesWholeAndStagedCopiesLiveInTheDataFolder) {
  write_file(outside_ / "pic.png", "PNGDATA");
  EXPECT_EQ(ok("read_preview_file", json{{"path", (outside_ / "pic.png").string()}}.dump()), json(b64("PNGDATA")));
  {
    std::ofstream big(outside_ / "big.png", std::ios::binary);
    // Seeking past the end and writing one byte makes a file of 20 MiB and 1 byte without writing
    // all that data.
    big.seekp(20 * 1024 * 1024);
    big.put('x');
  }
  EXPECT_EQ(err("read_preview_file", json{{"path", (outside_ / "big.png").string()}}.dump()), "file too large for a preview");

  // The answer to the first slice is already the path of the staged copy; "dro" at 0 and "pped" at
  // 3 make "dropped".
  json staged = ok("write_staged_file", json{{"stageId", "s1"}, {"fileName", "drop.txt"}, {"offset", 0}, {"data", b64("dro")}}.dump());
  ok("write_staged_file", json{{"stageId", "s1"}, {"fileName", "drop.txt"}, {"offset", 3}, {"data", b64("pped")}}.dump());
  const fs::path path = data_dir() / "staging" / "s1" / "drop.txt";
  EXPECT_EQ(staged, json(path.string()));
  EXPECT_EQ(read_file(path), "dropped");
  // Stage ids pass the same check as transfer ids, hence the wording of the error.
  EXPECT_EQ(err("write_staged_file", json{{"stageId", "../s"}, {"fileName", "a"}, {"offset", 0}, {"data", ""}}.dump()),
            "invalid transfer id: ../s");
  ok("remove_staged_file", json{{"stageId", "s1"}}.dump());
  // The stage's folder goes along with the file in it.
  EXPECT_FALSE(fs::exists(data_dir() / "staging" / "s1"));
}

TEST_F(FileCommands, TransferRecordsPersistAndAreReplacedWhole) {
  // Only the status and the slices held vary, so two calls are two states of one transfer.
  auto save_record = [&](const std::string& status, int held) {
    ok("db_save_transfer", json{{"id", "f1"}, {"peerId", "ab"}, {"direction", "receive"}, {"name", "x.bin"},
                                {"size", 131073}, {"sha256", ""}, {"fingerprint", "131073:1f"}, {"path", ""},
                                {"slicesHeld", held}, {"status", status}}.dump());
  };
  save_record("transferring", 0);
  save_record("interrupted", 2);
  json rows = ok("db_get_transfers");
  // Saving the same id again replaced the row instead of adding a second.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "interrupted");
  EXPECT_EQ(rows[0]["slicesHeld"], 2);
  EXPECT_EQ(rows[0]["size"], 131073);
  ok("db_delete_transfer", json{{"id", "f1"}}.dump());
  // With no rows the answer is an empty array, not null.
  EXPECT_EQ(ok("db_get_transfers"), json::array());
}

}  // namespace
}  // namespace quorvane::files
