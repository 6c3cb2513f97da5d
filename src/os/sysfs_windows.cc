/*
 * Implements the same sysfs calls on the Win32 API, and keeps host registrations and the list of
 * installed programs in the registry below HKEY_CURRENT_USER. Paths and values are widened on the
 * way into the system and narrowed on the way out. File calls report GetLastError() through
 * lastError, while registry calls return their code directly and hand it to pathError. A
 * registration is the default value of its key. Because writeHostKey also creates missing parent
 * keys, missingKeyHolders has to be asked before the write if removeEmptyKeyHolder is to take
 * those parents away later.
 */
#include <windows.h>

#include <utility>

#include "os/environment.h"
#include "os/sysfs.h"
#include "os/system_error.h"
#include "os/wide_windows.h"

namespace tavik::sysfs {

const bool kWindows = true;
const std::string_view kExecutableSuffix = ".exe";

std::string_view systemName() { return "windows"; }

namespace {

using windows::narrow;
using windows::widen;

// GetLastError() is read here, so call this right after the failed function, before another system
// call can replace the code.
error lastError(std::string_view op, std::string_view path) {
  return pathError(op, path, GetLastError());
}

// A handle that closes itself; INVALID_HANDLE_VALUE when none.
class ownedHandle {
 public:
  explicit ownedHandle(HANDLE h) : h_(h) {}
  // A copy would close the same handle a second time.
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  ~ownedHandle() {
    if (valid()) CloseHandle(h_);
  }
  // Both values have to be refused, since CreateFileW signals failure with INVALID_HANDLE_VALUE
  // and other Win32 calls do so with null.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// A registry key that closes itself.
class ownedKey {
 public:
  ownedKey() = default;
  ownedKey(const ownedKey&) = delete;
  ownedKey& operator=(const ownedKey&) = delete;
  ~ownedKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // Lets a registry call store the key it opens. A key already held is not closed first, so each
  // object should receive one key at most.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Opens a file or folder only to ask about it: no access rights, so a running
// program or a folder opens as well as anything else.
ownedHandle openForQuery(const std::string& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what allows CreateFileW to open a folder. The handle is built in
  // the return statement itself because ownedHandle can be neither copied nor moved.
  return ownedHandle(CreateFileW(widen(path).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool isDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string parentOf(const std::string& path) {
  std::string clean = cleanLocalPath(path);
  size_t sep = clean.find_last_of('\\');
  if (sep == std::string::npos) return ".";
  // The separator is kept for the cleaning so that a drive root survives: "C:\\a" is cut to
  // "C:\\", whereas "C:" would turn into "C:.", a different folder. For deeper paths the cleaning
  // drops it again.
  return cleanLocalPath(clean.substr(0, sep + 1));
}

}  // namespace

result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(lastError("GetModuleFileName", ""));
    // When the buffer is too small the call fills it and returns its full size, so only a smaller
    // n means the whole path fitted. Otherwise the buffer doubles, from 260 to 520 characters and
    // so on.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

result<std::string> resolveLinks(const std::string& path) {
  ownedHandle h = openForQuery(path);
  if (!h.valid()) return fail(lastError("open", path));
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(lastError("GetFinalPathNameByHandle", path));
    // Unlike GetModuleFileNameW, this call returns the size it needs when the buffer is too small,
    // so the buffer can grow to fit at once. On success n leaves out the terminator.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  // The system answers in its long form; people and browsers read the usual one.
  std::wstring_view final = buf;
  // The network form is tested first because it also begins with the shorter prefix. For
  // "\\\\?\\UNC\\host\\share\\x" the first 8 characters go and two backslashes are put in front,
  // giving "\\\\host\\share\\x"; "\\\\?\\C:\\x" merely loses 4 and becomes "C:\\x".
  if (final.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + narrow(final.substr(8));
  if (final.starts_with(L"\\\\?\\")) return narrow(final.substr(4));
  return narrow(final);
}

// ---- File ----

result<file> file::openForReading(const std::string& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder fails to open, so none gets past this call. The
  // sharing flags let others write, rename or delete the file while it is being read.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  file opened(reinterpret_cast<std::intptr_t>(h), path);
  // A pipe or a device could keep a read waiting.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    return fail(pathError("open", path, ERROR_INVALID_FUNCTION));
  }
  return opened;
}

result<file> file::create(const std::string& path, unsigned /*mode*/) {
  // CREATE_ALWAYS empties a file that exists. Deletion is not shared, so the file has to be closed
  // before it can be renamed or removed.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  return file(reinterpret_cast<std::intptr_t>(h), path);
}

result<std::size_t> file::read(std::span<std::byte> buf) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count; the cap of 1 MiB keeps the cast from losing bits, and a larger
  // buffer is simply filled in part.
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 20));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf.data(), want, &got, nullptr)) {
    return fail(lastError("read", path_));
  }
  // A successful read of no bytes marks the end of the file. An empty buffer gives the same
  // answer, so callers need to pass one with room.
  if (got == 0) return fail(endOfStreamError());
  return static_cast<std::size_t>(got);
}

status file::writeAll(std::span<const std::byte> data) {
  while (!data.empty()) {
    DWORD put = 0;
    // Writes at most 1 MiB a turn, so 2.5 MiB takes at least three turns. The loop moves on by
    // what was really written, and empty data succeeds without a system call.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), want, &put, nullptr)) {
      return fail(lastError("write", path_));
    }
    data = data.subspan(put);
  }
  return {};
}

status file::close() {
  if (handle_ == -1) return {};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Cleared before the close, so a second call succeeds and cannot close a handle value that the
  // system has reused. The -1 is INVALID_HANDLE_VALUE as an integer.
  handle_ = -1;
  if (!CloseHandle(h)) return fail(lastError("close", path_));
  return {};
}

// ---- Files and folders ----

bool exists(const std::string& path) {
  // The attributes are those of a link itself, so a symbolic link counts as existing even when its
  // target is gone.
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The volume serial number and the two halves of the file index together identify a file. Both
// handles stay open during the comparison, and false also covers a path that cannot be opened.
bool sameFile(const std::string& a, const std::string& b) {
  ownedHandle ha = openForQuery(a);
  ownedHandle hb = openForQuery(b);
  if (!ha.valid() || !hb.valid()) return false;
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!GetFileInformationByHandle(ha.get(), &ia) || !GetFileInformationByHandle(hb.get(), &ib)) {
    return false;
  }
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

// `mode` has no effect on Windows and is only handed down; new folders take the default security.
status makeDirs(const std::string& path, unsigned mode) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(pathError("mkdir", path, ERROR_PATH_NOT_FOUND));
  }
  std::string parent = parentOf(path);
  // A drive root is its own parent, so the recursion has to stop there. The cleaned forms are
  // compared as well because "C:/" and "C:\\" differ as text but name the same root.
  if (parent != path && parent != "." && cleanLocalPath(parent) != cleanLocalPath(path)) {
    if (auto made = makeDirs(parent, mode); !made) return made;
  }
  if (!CreateDirectoryW(widen(path).c_str(), nullptr)) {
    // Kept because isDirectory makes a system call that may replace the error code.
    DWORD err = GetLastError();
    // Someone else may have made it in the meantime; that is as good.
    if (isDirectory(path)) return {};
    return fail(pathError("mkdir", path, err));
  }
  return {};
}

status renameReplacing(const std::string& from, const std::string& to) {
  // Moving to another volume fails, as copying is not allowed by these flags.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(lastError("rename " + from, to));
  }
  return {};
}

status removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return fail(lastError("remove", path));
  return {};
}

result<std::uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return fail(lastError("stat", path));
  }
  // Widened before the shift, since the halves have 32 bits each: high 1 and low 5 give
  // 4294967301.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

status removeDir(const std::string& path) {
  if (!RemoveDirectoryW(widen(path).c_str())) return fail(lastError("remove", path));
  return {};
}

result<std::vector<std::string>> listDir(const std::string& path) {
  WIN32_FIND_DATAW data{};
  HANDLE h = FindFirstFileW(widen(joinLocalPath(path, "*")).c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  struct findClose {
    HANDLE h;
    ~findClose() { FindClose(h); }
  } closer{h};
  std::vector<std::string> names;
  // FindFirstFileW has already delivered the first entry, so the test comes after the body.
  do {
    std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (FindNextFileW(h, &data));
  // The search ends with a false result both when it is finished and when it fails; only this code
  // tells the two apart.
  if (DWORD err = GetLastError(); err != ERROR_NO_MORE_FILES) {
    return fail(pathError("readdir", path, err));
  }
  return names;
}

result<std::string> userDataDir() {
  if (auto local = environmentVariable("LOCALAPPDATA")) return *local;
  auto profile = homeFolder();
  if (!profile) return fail(profile.error());
  return joinLocalPath(joinLocalPath(*profile, "AppData"), "Local");
}

// ---- The host store: the registry below HKEY_CURRENT_USER ----

status writeHostKey(const storeKey& key, const std::string& value) {
  ownedKey k;
  // Opens the key if it exists and otherwise creates it along with missing parents.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, widen(key.path).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, k.out(), nullptr);
  if (rc != ERROR_SUCCESS) return fail(pathError("create key", key.path, static_cast<int>(rc)));
  std::wstring data = widen(value);
  // The size is in bytes and includes the terminator: "ab" takes (2 + 1) * 2 = 6.
  const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  rc = RegSetValueExW(k.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      bytes);
  if (rc != ERROR_SUCCESS) return fail(pathError("set value", key.path, static_cast<int>(rc)));
  return {};
}

// RegDeleteKeyW refuses a key that has subkeys, and parents stay even when they become empty.
status deleteHostKey(const storeKey& key) {
  LSTATUS rc = RegDeleteKeyW(HKEY_CURRENT_USER, widen(key.path).c_str());
  if (rc != ERROR_SUCCESS) return fail(pathError("delete key", key.path, static_cast<int>(rc)));
  return {};
}

namespace {

// A string value of the key at `path` (the default value when `name` is null), as
// stored; none when the key, the value or its text type is missing.
std::optional<std::string> readStringValue(const std::string& path, const wchar_t* name) {
  ownedKey k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(path).c_str(), 0, KEY_QUERY_VALUE, k.out()) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring data(MAX_PATH, L'\0');
  for (;;) {
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    LSTATUS rc = RegQueryValueExW(k.get(), name, nullptr, &type,
                                  reinterpret_cast<BYTE*>(data.data()), &bytes);
    if (rc == ERROR_MORE_DATA) {
      // `bytes` now holds the size needed: 600 bytes give room for 301 characters. The loop asks
      // again and copes with a value that grows between the calls.
      data.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    // The stored size usually counts a terminator, but a writer may have left it out or added
    // several, so zeros are trimmed from the end instead of one being assumed.
    data.resize(bytes / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return narrow(data);
  }
}

}  // namespace

std::optional<std::string> readHostKey(const storeKey& key) {
  return readStringValue(key.path, nullptr);
}

// Lists the parents from the outermost inwards, without the key itself. For "A\\B\\C" with only
// "A" present the result is "A\\B". Removal has to run from the back, as a holder with a subkey is
// refused.
std::vector<std::string> missingKeyHolders(const storeKey& key) {
  std::vector<std::string> missing;
  for (size_t sep = key.path.find('\\'); sep != std::string::npos;
       sep = key.path.find('\\', sep + 1)) {
    std::string holder = key.path.substr(0, sep);
    ownedKey k;
    if (missing.empty() && RegOpenKeyExW(HKEY_CURRENT_USER, widen(holder).c_str(), 0,
                                         KEY_QUERY_VALUE, k.out()) == ERROR_SUCCESS) {
      continue;
    }
    // Below a missing key every key is missing too.
    missing.push_back(std::move(holder));
  }
  return missing;
}

status removeEmptyKeyHolder(const std::string& holder) {
  {
    // The block closes the key before it is deleted. Values have to be counted because
    // RegDeleteKeyW refuses only subkeys and would delete a key together with its values.
    ownedKey k;
    LSTATUS rc =
        RegOpenKeyExW(HKEY_CURRENT_USER, widen(holder).c_str(), 0, KEY_QUERY_VALUE, k.out());
    if (rc != ERROR_SUCCESS) return fail(pathError("open key", holder, static_cast<int>(rc)));
    DWORD subkeys = 0, values = 0;
    rc = RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                          nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return fail(pathError("query key", holder, static_cast<int>(rc)));
    if (subkeys != 0 || values != 0)
      return fail(pathError("delete key", holder, ERROR_DIR_NOT_EMPTY));
  }
  LSTATUS rc = RegDeleteKeyW(HKEY_CURRENT_USER, widen(holder).c_str());
  if (rc != ERROR_SUCCESS) return fail(pathError("delete key", holder, static_cast<int>(rc)));
  return {};
}

// ---- The list of installed programs ----

storeKey programEntryKey(std::string_view name) {
  return {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(name)};
}

status writeProgramEntry(std::string_view name, const programEntry& entry) {
  const std::string path = programEntryKey(name).path;
  // Afresh: a value an earlier version wrote and this one does not must not stay.
  if (auto removed = deleteProgramEntry(name);
      !removed && removed.error().kind() != errorKind::kNotFound) {
    return removed;
  }
  ownedKey k;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, widen(path).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, k.out(), nullptr);
  if (rc != ERROR_SUCCESS) return fail(pathError("create key", path, static_cast<int>(rc)));
  auto setText = [&](const wchar_t* value, const std::string& text) {
    std::wstring data = widen(text);
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(k.get(), value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          bytes);
  };
  auto setNumber = [&](const wchar_t* value, DWORD number) {
    return RegSetValueExW(k.get(), value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                          sizeof number);
  };
  // The list is evaluated in full and in order before the loop looks at it, so a failure does not
  // stop the later values from being set. The first failing code is reported, and values already
  // written stay.
  for (LSTATUS set :
       {setText(L"DisplayName", entry.DisplayName),
        setText(L"DisplayVersion", entry.DisplayVersion), setText(L"Publisher", entry.Publisher),
        setText(L"InstallLocation", entry.InstallLocation),
        setText(L"DisplayIcon", entry.DisplayIcon),
        setText(L"UninstallString", entry.UninstallString),
        setText(L"QuietUninstallString", entry.QuietUninstallString), setNumber(L"NoModify", 1),
        setNumber(L"NoRepair", 1), setNumber(L"EstimatedSize", entry.EstimatedSizeKiB)}) {
    if (set != ERROR_SUCCESS) return fail(pathError("set value", path, static_cast<int>(set)));
  }
  return {};
}

// A missing entry is an error here too; writeProgramEntry lets it pass by its kind.
status deleteProgramEntry(std::string_view name) {
  const std::string path = programEntryKey(name).path;
  LSTATUS rc = RegDeleteKeyW(HKEY_CURRENT_USER, widen(path).c_str());
  if (rc != ERROR_SUCCESS) return fail(pathError("delete key", path, static_cast<int>(rc)));
  return {};
}

std::optional<std::string> programEntryUninstallString(std::string_view name) {
  return readStringValue(programEntryKey(name).path, L"UninstallString");
}

}  // namespace tavik::sysfs
