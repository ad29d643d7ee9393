/*
 * Lists one folder as JSON records, folders first and names in lower-cased order within each
 * group. Entries are read from the open folder, checked for metadata, stripped of hidden names and
 * collected, since the order is known only once the last one is in. A failure while reading ends
 * the call with an error instead of a partial list.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "files/file_access.hpp"
#include "files/text.hpp"

namespace quorvane::files {
namespace {

struct Entry {
  std::string name;  // as read, possibly not UTF-8
  std::string sort_key;
  std::uint64_t size = 0;
  bool is_dir = false;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

json entry_record(const Entry& entry, const std::string& dir_path) {
  // Joins without doubling the separator: "/tmp" and "a" give "/tmp/a", while "/" and "a" give
  // "/a".
  const std::string joined = dir_path.empty() || dir_path.back() == '/' ? dir_path + entry.name : dir_path + "/" + entry.name;
  json record = json::object();
  record["name"] = utf8_lossy(entry.name);
  record["size"] = entry.size;
  record["is_dir"] = entry.is_dir;
  record["path"] = utf8_lossy(joined);
  return record;
}

}  // namespace

CommandResult list_directory(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(kNulInPath);
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return fail("failed to read directory: " + os_error(errno));
  const int dir_fd = dirfd(dir.get());

  std::vector<Entry> entries;
  while (true) {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so
    // clearing it first tells the two apart.
    errno = 0;
    dirent* item = readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return fail("failed to read entry: " + os_error(errno));
      break;
    }
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    // Metadata of the entry itself: a link to a directory is not a directory here.
    struct stat info {};
    if (fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail("failed to read metadata: " + os_error(errno));
    }
    if (name.front() == '.') continue;
    entries.push_back(Entry{name, lower_case(utf8_lossy(name)), static_cast<std::uint64_t>(info.st_size),
                            S_ISDIR(info.st_mode)});
  }

  // Stable, so names whose keys tie, such as "A" and "a", keep the order in which they were read.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.sort_key < b.sort_key;  // byte-wise; a prefix sorts first
  });
  json records = json::array();
  for (const Entry& entry : entries) records.push_back(entry_record(entry, path));
  return records;
}

}  // namespace quorvane::files
