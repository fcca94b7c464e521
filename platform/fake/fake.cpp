#include "platform/fake/fake.h"

#include <cstddef>

#include "platform/dpi.h"
#include "platform/text.h"

namespace fake {

namespace {

struct OpenFile {
  std::string key;
  std::size_t position;
  bool writable;
};

std::map<platform::File, OpenFile>& openFiles() {
  static std::map<platform::File, OpenFile> files;
  return files;
}

platform::File nextHandle = 1;

// Logs the operation; its error when the test asked for one. `shown` is the
// operation's name in the text, as the real platform words it.
std::string failure(const std::string& op, const std::string& path,
                    const std::string& shown = std::string()) {
  State& s = state();
  s.log.push_back(op + " " + path);
  auto found = s.failures.find(op + " " + path);
  if (found == s.failures.end()) return {};
  return (shown.empty() ? op : shown) + " " + path + ": " + found->second;
}

std::string parent(const std::string& path) {
  const std::string full = key(path);
  const std::size_t cut = full.find_last_of('\\');
  return cut == std::string::npos ? std::string() : path::clean(full.substr(0, cut + 1));
}

bool folderExists(const std::string& k) { return k.size() <= 3 || state().folders.count(k) > 0; }

platform::Error startOrRun(const std::string& program, const std::vector<std::string>& args,
                           bool hidden, bool wait) {
  State& s = state();
  const bool bare = program.find_first_of("\\/") == std::string::npos;
  const std::string op = wait ? "run" : "start";
  platform::Error error = failure(op, program);
  if (error.empty() && bare && !s.onPath.count(program))
    error = op + " " + program + ": not found along PATH";
  if (error.empty() && !bare && !s.files.count(key(program)))
    error = op + " " + program + ": The system cannot find the file specified.";
  if (error.empty()) s.processes.push_back({program, args, hidden, wait});
  return error;
}

}  // namespace

State& state() {
  static State s;
  return s;
}

void reset() {
  state() = State();
  openFiles().clear();
}

std::string key(const std::string& path) {
  const std::string absolute =
      path::isAbsolute(path) ? path : path::join({state().currentFolder, path});
  return text::foldCase(path::clean(absolute));
}

void addFile(const std::string& path, const std::string& content) {
  state().files[key(path)] = content;
}

void addFolder(const std::string& path) { state().folders.insert(key(path)); }

bool hasFile(const std::string& path) { return state().files.count(key(path)) > 0; }

std::string fileContent(const std::string& path) {
  auto found = state().files.find(key(path));
  return found == state().files.end() ? std::string() : found->second;
}

std::size_t openFileCount() { return openFiles().size(); }

}  // namespace fake

namespace platform {

using fake::state;

void loadLibrariesFromSystemFolderOnly() { state().log.push_back("system folder only"); }

std::vector<std::string> arguments() { return state().arguments; }

Error executablePath(std::string& path) {
  if (state().executablePathFails) return "GetModuleFileNameW: fake failure";
  path = state().executablePath;
  return {};
}

std::string environmentVariable(const std::string& name) {
  auto found = state().environment.find(name);
  return found == state().environment.end() ? std::string() : found->second;
}

std::string homeFolder() { return state().home; }

Error fullPath(const std::string& path, std::string& absolute) {
  absolute = path::isAbsolute(path) ? path::clean(path) : path::join({state().currentFolder, path});
  return {};
}

Error makeFolders(const std::string& path, int) {
  Error error = fake::failure("mkdir", path);
  if (!error.empty()) return error;
  if (state().files.count(fake::key(path)))
    return "mkdir " + path + ": Cannot create a file when that file already exists.";
  for (std::string k = fake::key(path); !fake::folderExists(k); k = fake::parent(k))
    state().folders.insert(k);
  return {};
}

Error pathStatus(const std::string& path, bool& isFolder) {
  Error error = fake::failure("stat", path);
  if (!error.empty()) return error;
  const std::string k = fake::key(path);
  isFolder = state().folders.count(k) > 0;
  if (isFolder || state().files.count(k)) return {};
  return "stat " + path + ": The system cannot find the file specified.";
}

Error openForReading(const std::string& path, File& file) {
  Error error = fake::failure("open", path);
  if (error.empty() && !state().files.count(fake::key(path)))
    error = "open " + path + ": The system cannot find the file specified.";
  if (!error.empty()) return error;
  file = fake::nextHandle++;
  fake::openFiles()[file] = {fake::key(path), 0, false};
  return {};
}

Error createForWriting(const std::string& path, int, File& file) {
  Error error = fake::failure("create", path, "open");
  if (error.empty() && !fake::folderExists(fake::parent(path)))
    error = "open " + path + ": The system cannot find the path specified.";
  if (!error.empty()) return error;
  state().files[fake::key(path)].clear();
  file = fake::nextHandle++;
  fake::openFiles()[file] = {fake::key(path), 0, true};
  return {};
}

Error readFile(File file, const std::string& path, char* buffer, std::size_t size,
               std::size_t& got) {
  Error error = fake::failure("read", path);
  if (!error.empty()) return error;
  fake::OpenFile& open = fake::openFiles().at(file);
  const std::string& content = state().files[open.key];
  got = content.copy(buffer, size, open.position);
  open.position += got;
  return {};
}

Error writeFile(File file, const std::string& path, const char* data, std::size_t size) {
  Error error = fake::failure("write", path);
  if (!error.empty()) return error;
  fake::OpenFile& open = fake::openFiles().at(file);
  if (!open.writable) return "write " + path + ": Access is denied.";
  state().files[open.key].append(data, size);
  return {};
}

Error flushFile(File, const std::string& path) { return fake::failure("flush", path, "write"); }

Error closeFile(File file, const std::string& path) {
  fake::openFiles().erase(file);
  return fake::failure("close", path);
}

Error renameReplacing(const std::string& from, const std::string& to) {
  state().log.push_back("rename " + from + " " + to);
  auto found = state().failures.find("rename " + from);
  if (found != state().failures.end()) return "rename " + from + " " + to + ": " + found->second;
  auto source = state().files.find(fake::key(from));
  if (source == state().files.end())
    return "rename " + from + " " + to + ": The system cannot find the file specified.";
  std::string content = source->second;
  state().files.erase(source);
  state().files[fake::key(to)] = content;
  return {};
}

Error startProcess(const std::string& program, const std::vector<std::string>& args, bool hidden) {
  return fake::startOrRun(program, args, hidden, false);
}

Error runProcess(const std::string& program, const std::vector<std::string>& args, bool hidden,
                 std::uint32_t& exitStatus) {
  Error error = fake::startOrRun(program, args, hidden, true);
  if (!error.empty()) return error;
  exitStatus = state().exitStatus ? state().exitStatus(state().processes.back()) : 0;
  return {};
}

void messageBox(const std::string& title, const std::string& text) {
  dpi::declareAware([](const dpi::Declaration& d) {
    const std::string name = std::string(d.function) + "(" +
                             (d.context ? std::to_string(d.context) : std::string()) + ")";
    if (state().lacks.count(name)) return false;
    state().log.push_back("declare " + name);
    return true;
  });
  state().log.push_back("message " + title);
  state().messages.emplace_back(title, text);
}

Error writeStandardOutput(const std::string& text) {
  state().standardOutput += text;
  return {};
}

void exitProcess(int code) {
  state().log.push_back("exit " + std::to_string(code));
  throw fake::Exit{code};
}

}  // namespace platform
