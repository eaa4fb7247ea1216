/*
 * Finds the application bundle around an executable or at a given folder, and turns its Info.plist
 * into the program's own Value tree. Bundle::forExecutable and Bundle::open both go through
 * readInfoPlist, which loads the bytes with a size cap and hands them to parsePropertyList. There
 * a binary list is first walked by binaryStringsAreSafe, then libplist parses it and convert
 * copies the nodes out, so nothing of libplist's outlives the call. Bundle::main does this once
 * for the running program and keeps the result.
 */
#include "foundation/bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process_info.h"

namespace foundation {

namespace {

// Lets PlistPtr release a whole node tree on every return path. plist_t is a void pointer, hence
// the unique_ptr over void; the nodes convert visits below the root are borrowed from it and must
// not be freed separately.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

Logger& bundleLog() {
  static Logger log(kSubsystem, "bundle");
  return log;
}

// Takes ownership of a malloc'ed C string from libplist and frees it after copying; null becomes
// an empty string.
std::string takeString(char* s) {
  if (s == nullptr) return {};
  std::string out(s);
  std::free(s);
  return out;
}

// Copies a node and everything below it by recursion. The root is called with depth 1 and each
// container adds 1, so the limit bounds the stack used by nested input. One refused node refuses
// the whole tree: the failure passes up through each enclosing array and dictionary, and the
// caller never gets a partial list.
std::optional<Value> convert(plist_t node, int depth) {
  if (node == nullptr || depth > kMaxPropertyListDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      // By pointer and length: plist_get_string_val aborts on a string holding a NUL byte.
      std::uint64_t len = 0;
      const char* s = plist_get_string_ptr(node, &len);
      return Value(s == nullptr ? std::string() : std::string(s, static_cast<std::size_t>(len)));
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // libplist counts from the same 2001 epoch as Date, so no offset is needed: 10 seconds and
      // 500000 microseconds give 10.5.
      return Value(Date{static_cast<double>(sec) + static_cast<double>(usec) / 1e6});
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      std::uint64_t len = 0;
      plist_get_data_val(node, &bytes, &len);
      Data d;
      if (bytes != nullptr) d.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + len);
      std::free(bytes);
      return Value(std::move(d));
    }
    case PLIST_ARRAY: {
      Array a;
      const std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) {
        auto v = convert(plist_array_get_item(node, i), depth + 1);
        if (!v) return std::nullopt;  // too deep somewhere below: refuse the whole list
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case PLIST_DICT: {
      Dictionary d;
      // The iterator is allocated by libplist and belongs to this code, so each way out of the
      // loop has to free it. The keys are handed over as well, while the items stay part of the
      // tree.
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (it == nullptr) return Value(std::move(d));
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // A null item marks the end of the dictionary.
        if (item == nullptr) {
          std::free(key);
          break;
        }
        std::string k = takeString(key);
        auto v = convert(item, depth + 1);
        if (!v) {
          std::free(it);
          return std::nullopt;
        }
        // If a key occurs twice, the later entry wins.
        d.insert_or_assign(std::move(k), std::move(*v));
      }
      std::free(it);
      return Value(std::move(d));
    }
    default:
      // Keys, UIDs and unknown nodes have no place in an information dictionary.
      return std::nullopt;
  }
}

// Read without blocking (a FIFO or a device in its place is refused, not waited on). Anything
// but a missing file is logged with its path: a bundle whose settings are silently dropped
// would otherwise run without them unexplained.
std::optional<Dictionary> readInfoPlist(const std::filesystem::path& file) {
  // A missing file stays silent because a bundle need not have an Info.plist. In each failing case
  // the caller gets nothing and the bundle carries on without settings.
  const auto read = readRegularFile(file, kMaxPropertyListBytes);
  if (!read) {
    if (read.error != ReadError::notFound) {
      bundleLog().error("operation=read-info-plist state=ignored reason=%{public}s path=%{public}s",
                        {readErrorName(read.error), file.string()});
    }
    return std::nullopt;
  }
  const auto& bytes = *read.bytes;
  auto v = parsePropertyList(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (!v || v->asDictionary() == nullptr) {
    bundleLog().error("operation=read-info-plist state=ignored reason=%{public}s path=%{public}s",
                      {v ? "not a dictionary" : "corrupt", file.string()});
    return std::nullopt;
  }
  return *v->asDictionary();
}

// The error_code overload keeps this from throwing: a path that cannot be examined counts as no
// directory.
bool isDirectory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// A path component that stays inside its parent.
bool safeRelative(const std::string& part) {
  // Empty passes because the type and subdirectory of pathForResource are optional.
  if (part.empty()) return true;
  const std::filesystem::path p(part);
  // Appending an absolute path with operator/ would discard the folder on its left.
  if (p.is_absolute()) return false;
  // Compares whole components, so "a..b" is accepted and "a/../b" is refused.
  for (const auto& c : p)
    if (c == "..") return false;
  return true;
}

// Needs n to be at most 8, since earlier bytes would be shifted out of the result; the callers
// check this first. Bytes 0x01 0x02 give 0x0102, that is 258.
std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// libplist (2.2) aborts on an assertion when a dictionary key holds a NUL character, which a
// binary property list can encode. This walks the binary format's offset table and refuses
// any string object (ASCII or UTF-16) holding a zero character, and any table it cannot read,
// before libplist sees the bytes. Every offset and length is checked against `length`.
bool binaryStringsAreSafe(const std::uint8_t* data, std::size_t length) {
  constexpr std::size_t kHeader = 8, kTrailer = 32;
  if (length < kHeader + kTrailer) return false;
  // The last 32 bytes describe the table: byte 6 is the width of one offset, bytes 8 to 15 the
  // object count, and bytes 24 to 31 where the table starts.
  const std::uint8_t* trailer = data + length - kTrailer;
  const std::size_t offsetSize = trailer[6];
  const std::uint64_t objectCount = readBigEndian(trailer + 8, 8);
  const std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8) return false;
  const std::uint64_t tableEnd = length - kTrailer;
  if (tableOffset < kHeader || tableOffset > tableEnd) return false;
  // Dividing the room instead of multiplying the count avoids overflow with a huge count. With the
  // table at 60, tableEnd at 68 and 1-byte offsets, at most 8 objects are accepted.
  if (objectCount > (tableEnd - tableOffset) / offsetSize) return false;
  for (std::uint64_t i = 0; i < objectCount; ++i) {
    const std::uint64_t offset = readBigEndian(data + tableOffset + i * offsetSize, offsetSize);
    if (offset < kHeader || offset >= tableEnd) return false;
    const std::uint8_t marker = data[offset];
    const unsigned type = marker >> 4;
    // The high half of the marker is the object type: 5 is an ASCII string, 6 a UTF-16 one. Other
    // objects hold no characters of their own and are skipped.
    if (type != 0x5 && type != 0x6) continue;
    std::uint64_t count = marker & 0x0F;
    std::uint64_t start = offset + 1;
    // A low half of 15 means the length did not fit in the marker. For the bytes 0x5F 0x10 0x14, n
    // is 1, count becomes 20 and the characters start at offset + 3.
    if (count == 0x0F) {
      // The count follows as an integer object: marker 0x1N, then 2^N big-endian bytes.
      if (start >= tableEnd) return false;
      const std::uint8_t intMarker = data[start];
      if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return false;
      const std::size_t n = std::size_t{1} << (intMarker & 0x0F);
      if (n > tableEnd - start - 1) return false;
      count = readBigEndian(data + start + 1, n);
      start += 1 + n;
    }
    const std::uint64_t unit = type == 0x5 ? 1 : 2;
    // start cannot be past tableEnd here, so the subtraction does not wrap. The count is in
    // characters, and a UTF-16 one takes two bytes.
    if (count > (tableEnd - start) / unit) return false;
    for (std::uint64_t c = 0; c < count; ++c) {
      const std::uint8_t* ch = data + start + c * unit;
      // For UTF-16 both bytes of a unit must be zero: 0x00 0x41 is the letter A and passes.
      if (ch[0] == 0 && (unit == 1 || ch[1] == 0)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Value> parsePropertyList(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0 || length > kMaxPropertyListBytes) return std::nullopt;
  static constexpr char kBinaryMagic[] = "bplist00";
  // The check has to come before plist_from_memory, because an assertion inside libplist would end
  // the process and could not be handled here. Input without the binary magic goes straight to
  // libplist, which detects the format itself.
  if (length >= 8 && std::memcmp(data, kBinaryMagic, 8) == 0 && !binaryStringsAreSafe(data, length)) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(length), &raw);
  PlistPtr root(raw);
  if (!root) return std::nullopt;
  return convert(root.get(), 1);
}

// Recognises the layout X.app/Contents/MacOS/program by names alone: "/opt/X.app/Contents/MacOS/x"
// gives the bundle path "/opt/X.app". For an executable anywhere else, the bundle is just its
// folder, with neither resources nor information read.
Bundle Bundle::forExecutable(const std::filesystem::path& executable) {
  const auto macos = executable.parent_path();
  const auto contents = macos.parent_path();
  const auto app = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" && app.extension() == ".app") {
    Bundle b;
    b.bundlePath_ = app;
    b.application_ = true;
    if (isDirectory(contents / "Resources")) b.resourcePath_ = contents / "Resources";
    b.info_ = readInfoPlist(contents / "Info.plist");
    return b;
  }
  Bundle b;
  b.bundlePath_ = macos;
  return b;
}

// Accepts a plain folder too: one without the .app layout serves as its own resource folder, with
// Info.plist directly inside it. Returns nothing only when the folder itself is not a directory.
std::optional<Bundle> Bundle::open(const std::filesystem::path& folder) {
  if (!isDirectory(folder)) return std::nullopt;
  Bundle b;
  b.bundlePath_ = folder;
  if (folder.extension() == ".app" && isDirectory(folder / "Contents")) {
    b.application_ = true;
    if (isDirectory(folder / "Contents" / "Resources")) b.resourcePath_ = folder / "Contents" / "Resources";
    b.info_ = readInfoPlist(folder / "Contents" / "Info.plist");
  } else {
    b.resourcePath_ = folder;
    b.info_ = readInfoPlist(folder / "Info.plist");
  }
  return b;
}

// The static is initialised once, even when several threads call first, so later changes on disk
// are not noticed. If the executable cannot be resolved, the result is a default Bundle.
const Bundle& Bundle::main() {
  static const Bundle bundle = [] {
    const auto exe = ProcessInfo::current().executablePath();
    return exe ? forExecutable(*exe) : Bundle();
  }();
  return bundle;
}

// An identifier of any kind but string counts as absent.
std::optional<std::string> Bundle::identifier() const {
  const Value* v = infoValue("CFBundleIdentifier");
  if (v == nullptr || v->asString() == nullptr) return std::nullopt;
  return *v->asString();
}

std::optional<std::filesystem::path> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                             const std::string& subdirectory) const {
  if (!resourcePath_ || name.empty()) return std::nullopt;
  // A slash in the type is refused because the type is joined to the name with a dot, where it
  // would add a path level.
  if (!safeRelative(name) || !safeRelative(type) || !safeRelative(subdirectory) || type.find('/') != std::string::npos) return std::nullopt;
  std::filesystem::path p = *resourcePath_;
  if (!subdirectory.empty()) p /= subdirectory;
  // Name "icon", type "png" and subdirectory "images" give "images/icon.png" under the resource
  // folder.
  p /= type.empty() ? name : name + "." + type;
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return std::nullopt;
  return p;
}

}  // namespace foundation
