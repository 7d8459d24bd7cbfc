#include "platform/trash.hpp"

#include "platform/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#if defined(__linux__)
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "base/timefmt.hpp"
#include "base/url.hpp"
#elif defined(__APPLE__)
#include <objc/message.h>
#include <objc/runtime.h>
#elif defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

namespace kestrio::platform {

namespace fs = std::filesystem;

namespace {

// The item's absolute path with its parent folders' links resolved but the item itself left as it
// is (a link is trashed as a link), and no trailing separator.
[[maybe_unused]] fs::path locate(const fs::path& given) {
  fs::path item = fs::absolute(given);
  while (!item.has_filename() && item.has_relative_path()) item = item.parent_path();
  if (item.filename() == "." || item.filename() == "..") return fs::canonical(item);
  if (!item.has_relative_path()) return item;
  return fs::canonical(item.parent_path()) / item.filename();
}

}  // namespace

#if defined(__linux__)

namespace {

const char* kCouldNot = "Couldn't move it to the Trash.";
const char* kHoldsTrash = "Couldn't move it to the Trash, because the Trash folder is inside it.";

// How many entry names are tried before giving up: far more than one item ever needs, and a
// bound on the work when something keeps refusing every name.
constexpr long kMaxEntries = 100000;

[[noreturn]] void fail_os(const char* what, const fs::path& p, int error) {
  throw fs::filesystem_error(what, p, std::error_code(error, std::generic_category()));
}

bool lexists(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// A folder of the trash: created 0700 when missing; it must then be a real folder (not a link)
// owned by this user. False when it can't be had.
bool own_folder(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// The folder below the item's parent at which the file system changes: the drive's top folder.
fs::path top_dir(const fs::path& start, dev_t dev) {
  fs::path dir = start;
  while (dir.has_relative_path()) {
    struct stat st;
    const fs::path up = dir.parent_path();
    if (stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    dir = up;
  }
  return dir;
}

// The drive's own trash for this user, or an empty path when the drive has none that may be used.
fs::path drive_trash(const fs::path& top) {
  const std::string uid = std::to_string(geteuid());
  // An administrator's shared trash counts only as a real, sticky folder (others can't remove
  // what is ours from it).
  struct stat st;
  const fs::path shared = top / ".Trash";
  if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && own_folder(shared / uid)) {
    return shared / uid;
  }
  const fs::path mine = top / (".Trash-" + uid);
  if (own_folder(mine)) return mine;
  return {};
}

std::string info_text(const std::string& path_text) {
  return "[Trash Info]\nPath=" + base::percent_encode(path_text, "/") +
         "\nDeletionDate=" + base::local_time("%Y-%m-%dT%H:%M:%S", base::unix_now()) + "\n";
}

// Claims an entry name in `trash` and renames `item` into its files/ folder.
void place(const fs::path& trash, const fs::path& item, const std::string& path_text) {
  const fs::path files = trash / "files";
  const fs::path info = trash / "info";
  const std::string own_name = item.filename().string();
  const std::string text = info_text(path_text);
  for (long n = 1; n <= kMaxEntries; ++n) {
    const std::string entry = n == 1 ? own_name : own_name + " " + std::to_string(n);
    const fs::path target = files / entry;
    const fs::path info_file = info / (entry + ".trashinfo");
    if (lexists(target) || lexists(info_file)) continue;
    // Creating the info file exclusively claims the name against a move running at the same time.
    const int fd = open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      fail_os("cannot write the Trash's info file", info_file, errno);
    }
    std::size_t done = 0;
    int write_error = 0;
    while (done < text.size()) {
      const ssize_t w = write(fd, text.data() + done, text.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (close(fd) != 0 && !write_error) write_error = errno;
    if (write_error) {
      unlink(info_file.c_str());
      fail_os("cannot write the Trash's info file", info_file, write_error);
    }

    int rc = renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    int error = rc == 0 ? 0 : errno;
    bool taken = false;
    if (error == EINVAL) {
      // Either a file system without no-replace renames, or a folder that holds the trash (a
      // folder can't go inside itself). A name taken meanwhile is tried again under the next one;
      // otherwise the name is ours by the info file and a plain rename tells the two apart.
      taken = lexists(target);
      if (!taken) {
        rc = rename(item.c_str(), target.c_str());
        error = rc == 0 ? 0 : errno;
      }
    }
    if (error == 0) return;
    unlink(info_file.c_str());
    if (error == EEXIST || taken) continue;  // taken by someone not using info files
    if (error == EINVAL) throw TrashError(kHoldsTrash);
    if (error == EXDEV) throw TrashError(kCouldNot);
    fail_os("cannot move it to the Trash", item, error);
  }
  throw TrashError(kCouldNot);
}

}  // namespace

std::string trash_name() { return "Trash"; }

fs::path home_trash_dir() {
  return data_home() / "Trash";
}

void move_to_trash(const fs::path& given) {
  const fs::path item = locate(given);
  struct stat item_st;
  if (lstat(item.c_str(), &item_st) != 0) fail_os("cannot move it to the Trash", item, errno);

  const fs::path home_trash = home_trash_dir();
  fs::create_directories(home_trash / "files");
  fs::create_directories(home_trash / "info");
  struct stat trash_st;
  if (stat((home_trash / "files").c_str(), &trash_st) != 0) fail_os("cannot use the Trash", home_trash, errno);
  if (trash_st.st_dev == item_st.st_dev) {
    place(home_trash, item, item.string());
    return;
  }

  // Another drive: its own trash, where the item is remembered relative to the drive's top.
  struct stat parent_st;
  if (stat(item.parent_path().c_str(), &parent_st) != 0) fail_os("cannot move it to the Trash", item, errno);
  if (parent_st.st_dev != item_st.st_dev) throw TrashError(kCouldNot);  // a drive's own top folder
  const fs::path top = top_dir(item.parent_path(), item_st.st_dev);
  const fs::path trash = drive_trash(top);
  if (trash.empty() || !own_folder(trash / "files") || !own_folder(trash / "info")) throw TrashError(kCouldNot);
  place(trash, item, item.lexically_relative(top).string());
}

#elif defined(__APPLE__)

std::string trash_name() { return "Trash"; }

fs::path home_trash_dir() { throw TrashError("The freedesktop Trash is only used on Linux."); }

void move_to_trash(const fs::path& given) {
  const std::string path = locate(given).string();
  // Every message goes through objc_msgSend cast to the exact, non-variadic type of that message.
  using MsgPtrCStr = id (*)(id, SEL, const char*);
  using MsgPtrPtr = id (*)(id, SEL, id);
  using MsgPtr = id (*)(id, SEL);
  using MsgTrash = BOOL (*)(id, SEL, id, id*, id*);
  const auto string_msg = reinterpret_cast<MsgPtrCStr>(objc_msgSend);
  const auto url_msg = reinterpret_cast<MsgPtrPtr>(objc_msgSend);
  const auto plain_msg = reinterpret_cast<MsgPtr>(objc_msgSend);
  const auto trash_msg = reinterpret_cast<MsgTrash>(objc_msgSend);

  id string = string_msg(reinterpret_cast<id>(objc_getClass("NSString")), sel_registerName("stringWithUTF8String:"),
                         path.c_str());
  id url = url_msg(reinterpret_cast<id>(objc_getClass("NSURL")), sel_registerName("fileURLWithPath:"), string);
  id fm = plain_msg(reinterpret_cast<id>(objc_getClass("NSFileManager")), sel_registerName("defaultManager"));
  id err = nullptr;
  const BOOL ok = trash_msg(fm, sel_registerName("trashItemAtURL:resultingItemURL:error:"), url, nullptr, &err);
  if (!ok) throw TrashError("macOS wouldn't move it to the Trash (it may be on a drive without one).");
}

#elif defined(_WIN32)

std::string trash_name() { return "Recycle Bin"; }

fs::path home_trash_dir() { throw TrashError("The freedesktop Trash is only used on Linux."); }

void move_to_trash(const fs::path& given) {
  const fs::path item = locate(given);
  // A drive without a Recycle Bin would have the shell delete the item outright: refuse first.
  SHQUERYRBINFO bin{};
  bin.cbSize = sizeof bin;
  const std::wstring root = item.root_path().wstring();
  const HRESULT has_bin = SHQueryRecycleBinW(root.c_str(), &bin);
  if (FAILED(has_bin)) {
    throw TrashError("Windows wouldn't move it to the Recycle Bin (code " +
                     std::to_string(static_cast<long>(has_bin)) + ").");
  }
  std::wstring from = item.wstring();
  from.push_back(L'\0');  // with the string's own terminator: a list of one path
  SHFILEOPSTRUCTW op{};
  op.hwnd = nullptr;
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  op.pTo = nullptr;
  // Silent, no questions, to the Recycle Bin, no error windows; and a question instead of a
  // permanent deletion should the bin be unable to take the item.
  op.fFlags =
      static_cast<FILEOP_FLAGS>(FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOERRORUI | FOF_WANTNUKEWARNING);
  const int rc = SHFileOperationW(&op);
  if (rc != 0 || op.fAnyOperationsAborted) {
    throw TrashError("Windows wouldn't move it to the Recycle Bin (code " + std::to_string(rc) + ").");
  }
}

#else

std::string trash_name() { return "Trash"; }

fs::path home_trash_dir() { throw TrashError("This system has no Trash that Kestrio can use."); }

void move_to_trash(const fs::path&) { throw TrashError("This system has no Trash that Kestrio can use."); }

#endif

}  // namespace kestrio::platform
