#include "foundation/user_defaults.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "foundation/bundle.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process_info.h"

namespace foundation {

namespace {

using json = nlohmann::json;

struct TooDeep {};

std::optional<Value> fromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u));
    }
    case json::value_t::number_float: {
      // "1e400" parses to infinity, which JSON cannot write back: treat it as a foreign value.
      const double d = j.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return Value(d);
    }
    case json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) {
        if (auto v = fromJson(e)) a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case json::value_t::object: {
      Dictionary d;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (auto v = fromJson(it.value())) d.emplace(it.key(), std::move(*v));
      }
      return Value(std::move(d));
    }
    default: return std::nullopt;  // null, binary, discarded
  }
}

bool storable(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::date:
    case Value::Kind::data: return false;
    case Value::Kind::array:
      for (const auto& e : *v.asArray())
        if (!storable(e)) return false;
      return true;
    case Value::Kind::dictionary:
      for (const auto& [k, e] : *v.asDictionary())
        if (!storable(e)) return false;
      return true;
    default: return true;
  }
}

json toJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::string: return *v.asString();
    case Value::Kind::boolean: return *v.asBool();
    case Value::Kind::integer: return *v.asInteger();
    case Value::Kind::real: return *v.asReal();
    case Value::Kind::array: {
      json a = json::array();
      for (const auto& e : *v.asArray()) a.push_back(toJson(e));
      return a;
    }
    case Value::Kind::dictionary: {
      json o = json::object();
      for (const auto& [k, e] : *v.asDictionary()) o[k] = toJson(e);
      return o;
    }
    default: return nullptr;  // refused by set()
  }
}

// Missing folders are made on the first write.
bool writeAtomically(const std::filesystem::path& target, const std::string& data, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) {
    *why = "cannot make the folder: " + ec.message();
    return false;
  }
  return writeFileAtomically(target, data, why);
}

// Moves a corrupt file aside without replacing an earlier copy: "<file>.corrupt", then
// "<file>.corrupt.2", "<file>.corrupt.3" and so on. Returns the name used, or nothing.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file) {
  for (int n = 1; n <= 1000; ++n) {
    std::filesystem::path aside = file;
    aside += n == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

Logger& defaultsLog() {
  static Logger log(kSubsystem, "defaults");
  return log;
}

}  // namespace

std::optional<Dictionary> parseDefaultsJson(const std::string& text) {
  if (text.size() > kMaxDefaultsFileBytes) return std::nullopt;
  try {
    // The callback sees every nesting step before the parser recurses into it, so a deep file is
    // refused before it can exhaust the stack here or in the conversion.
    json::parser_callback_t depthGuard = [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDefaultsDepth) throw TooDeep{};
      return true;
    };
    const json j = json::parse(text, depthGuard);
    if (!j.is_object()) return std::nullopt;
    auto v = fromJson(j);
    if (!v || v->asDictionary() == nullptr) return std::nullopt;
    return *v->asDictionary();
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string encodeDefaultsJson(const Dictionary& values) {
  json o = json::object();
  for (const auto& [k, v] : values) o[k] = toJson(v);
  // Invalid UTF-8 in a stored string is replaced rather than failing the whole write.
  return o.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<std::filesystem::path> UserDefaults::standardPath(const std::string& bundleIdentifier) {
  std::filesystem::path base;
  const auto xdg = ProcessInfo::current().environmentValue("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else {
    const auto home = ProcessInfo::current().homeDirectory();
    if (!home) return std::nullopt;
    base = *home / ".config";
  }
  // The identifier becomes a file name: no separators or leading dots from the bundle.
  std::string name = bundleIdentifier.empty() ? std::string("com.marlo.live") : bundleIdentifier;
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.front() == '.') name.insert(name.begin(), '_');
  return base / "marlo-live" / (name + ".json");
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults* instance = [] {
    const auto id = Bundle::main().identifier().value_or("com.marlo.live");
    auto* d = new UserDefaults(standardPath(id));  // lives until exit, like the process
    d->load();
    return d;
  }();
  return *instance;
}

std::shared_ptr<UserDefaults> UserDefaults::inMemory() { return std::shared_ptr<UserDefaults>(new UserDefaults(std::nullopt)); }

std::shared_ptr<UserDefaults> UserDefaults::atPath(std::filesystem::path file) {
  std::shared_ptr<UserDefaults> d(new UserDefaults(std::move(file)));
  d->load();
  return d;
}

UserDefaults::UserDefaults(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

void UserDefaults::load() {
  if (!path_) return;
  // Never blocks: a FIFO or a device in the file's place is refused, not waited on.
  const auto read = readRegularFile(*path_, kMaxDefaultsFileBytes);
  if (!read) {
    if (read.error == ReadError::notFound) return;
    if (read.error != ReadError::tooLarge) {
      // The file may be intact (another user's after a run under sudo, say): keep it untouched,
      // run on the defaults and write nothing over it.
      keepFile_ = true;
      defaultsLog().error("operation=load-defaults state=defaults-for-this-run reason=%{public}s path=%{public}s",
                          {readErrorName(read.error), path_->string()});
      return;
    }
  } else if (auto parsed = parseDefaultsJson(*read.bytes)) {
    values_ = std::move(*parsed);
    return;
  }
  // Read and not a settings file: keep it for inspection instead of overwriting it with the
  // next change.
  const auto aside = moveAside(*path_);
  defaultsLog().error("operation=load-defaults state=reset reason=%{public}s path=%{public}s movedAside=%{public}s",
                      {read ? "corrupt" : readErrorName(read.error), path_->string(),
                       aside ? aside->string() : std::string("false")});
}

void UserDefaults::persistLocked() {
  if (!path_) return;
  std::string why;
  bool ok = false;
  if (keepFile_) {
    why = "the file could not be read at launch and is left as it is";
  } else {
    ok = writeAtomically(*path_, encodeDefaultsJson(values_), &why);
  }
  // Once per run: a folder that stays read-only would otherwise log at every change.
  if (!ok && !writeFailureLogged_) {
    writeFailureLogged_ = true;
    defaultsLog().error("operation=write-defaults state=failed reason=%{public}s path=%{public}s",
                        {why, path_->string()});
  }
  lastWriteOk_ = ok;
}

std::optional<Value> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const Value* v = find(&values_, key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

namespace {
template <class T, class Get>
std::optional<T> typed(std::mutex& m, const Dictionary& values, const std::string& key, Get get) {
  std::lock_guard lock(m);
  const Value* v = find(&values, key);
  if (v == nullptr) return std::nullopt;
  const T* t = get(*v);
  if (t == nullptr) return std::nullopt;
  return *t;
}
}  // namespace

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  return typed<std::string>(mutex_, values_, key, [](const Value& v) { return v.asString(); });
}
std::optional<bool> UserDefaults::boolean(const std::string& key) const {
  return typed<bool>(mutex_, values_, key, [](const Value& v) { return v.asBool(); });
}
std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const {
  return typed<std::int64_t>(mutex_, values_, key, [](const Value& v) { return v.asInteger(); });
}
std::optional<double> UserDefaults::real(const std::string& key) const {
  return typed<double>(mutex_, values_, key, [](const Value& v) { return v.asReal(); });
}
std::optional<Dictionary> UserDefaults::dictionary(const std::string& key) const {
  return typed<Dictionary>(mutex_, values_, key, [](const Value& v) { return v.asDictionary(); });
}
std::optional<std::vector<std::string>> UserDefaults::stringArray(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const Value* v = find(&values_, key);
  if (v == nullptr) return std::nullopt;
  return v->asStringArray();
}

bool UserDefaults::set(const std::string& key, Value value) {
  if (!storable(value)) return false;
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(key, std::move(value));
  persistLocked();
  return true;
}

void UserDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (values_.erase(key) == 0) return;
  persistLocked();
}

Dictionary UserDefaults::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

bool UserDefaults::lastWriteSucceeded() const {
  std::lock_guard lock(mutex_);
  return lastWriteOk_;
}

}  // namespace foundation
