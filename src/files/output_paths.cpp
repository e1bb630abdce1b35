/*
 * Checks the paths a run is to write against the fonts it reads and the outputs registered
 * earlier, and throws a FatalError at a conflict. Resolve turns a directory and a name into a key
 * plus what lstat finds there, CheckDistinct compares that with what is held, and only then is the
 * output stored. Order counts: fonts and the preview's directories are compared only with outputs
 * added after them, and a directory yet to be made goes to AddCreated before files in it are
 * resolved. Nothing on disk is changed here.
 */
#include "output_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "fatal_error.h"
#include "sheet_files.h"

namespace glyphbake {

namespace {

// Trailing slashes name the same directory: "out/" is "out".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The root keeps its slash: "///" ends as "/".
  return path;
}

std::string InodeKey(const struct stat& st) {
  char key[48];
  // Two 64-bit numbers have at most 20 digits each, so with the letter, the colon and the final
  // null the key needs 43 bytes.
  std::snprintf(key, sizeof key, "i%ju:%ju", static_cast<uintmax_t>(st.st_dev), static_cast<uintmax_t>(st.st_ino));
  return key;
}

const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of another kind";
}

// The reason the run could not create and write files in an existing directory, or 0.
int WriteProblem(const std::string& dir) {
  // Adding an entry to a directory takes both write and search permission, and the effective ids
  // are tested because file creation goes by them.
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Whether the file's first bytes are these.
bool BeginsWith(const std::string& path, const std::string& start) {
  // The path may have changed since it was examined: O_NONBLOCK keeps a FIFO from hanging the
  // open, and O_NOFOLLOW refuses a link. A file that cannot be opened counts as not matching, so
  // AddFile refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string first(start.size(), '\0');
  size_t got = 0;
  while (got < first.size()) {
    const ssize_t n = ::read(fd, first.data() + got, first.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // At the end of the file or on an error `got` stays short, which makes the result false.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == first.size() && first == start;
}

}  // namespace

// Climbs until a directory exists, then appends the missing names on the way back: if "out" has
// device 5 and inode 12, a missing "out/a/b" gives "i5:12/a/b". The climb ends at "/" or ".",
// which are their own parents.
std::string DirectoryKey(const std::string& given) {
  const std::string path = WithoutTrailingSlashes(given);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return InodeKey(st);
  const std::string parent = DirectoryOf(path);
  if (parent == path) return "?" + path;
  return DirectoryKey(parent) + "/" + NameOf(path);
}

OutputPaths::OutputPaths(const std::string& fontPath) { AddFallback(fontPath); }

void OutputPaths::AddFallback(const std::string& fontPath) {
  Output font;
  font.key = DirectoryKey(DirectoryOf(fontPath)) + "/" + NameOf(fontPath);
  struct stat st {};
  // stat follows links, so a font given through one is known by its name in the key and by the
  // inode of the file behind it. A font that is not found is compared by key alone.
  if (::stat(fontPath.c_str(), &st) == 0) {
    font.exists = true;
    font.device = st.st_dev;
    font.inode = st.st_ino;
  }
  fonts_.push_back(std::move(font));
}

int OutputPaths::CheckDirectory(const std::string& given) {
  const std::string path = WithoutTrailingSlashes(given);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) FailCreateDirectory(given, ENOTDIR);
    // Returned, not thrown, so the caller decides whether an existing directory must be writable.
    return WriteProblem(path);
  }
  // ENOENT may also mean that the parent is missing, which the stat of the parent below reports.
  if (errno != ENOENT) FailCreateDirectory(given, errno);
  // A symbolic link to nothing: it exists, so it is not created, and files cannot go through it.
  if (::lstat(path.c_str(), &st) == 0) FailCreateDirectory(given, EEXIST);
  if (NameOf(path).size() > NAME_MAX) FailCreateDirectory(given, ENAMETOOLONG);
  const std::string parent = DirectoryOf(path);
  if (::stat(parent.c_str(), &st) != 0) FailCreateDirectory(given, errno);
  if (!S_ISDIR(st.st_mode)) FailCreateDirectory(given, ENOTDIR);
  if (const int problem = WriteProblem(parent)) FailCreateDirectory(given, problem);
  return 0;
}

// The key is taken before the directory is made. Afterwards the same path would give an inode key
// and no longer match, so outputs are resolved before creation.
void OutputPaths::AddCreated(const std::string& dir) { createdDirs_.push_back(DirectoryKey(dir)); }

OutputPaths::Output OutputPaths::Resolve(const std::string& role, const std::string& dir, const std::string& name,
                                         const std::string& shownAs) const {
  if (name.size() > NAME_MAX) FailCreate(shownAs, ENAMETOOLONG);
  Output output;
  output.role = role;
  output.shownAs = shownAs;
  const std::string dirKey = DirectoryKey(dir);
  output.key = dirKey + "/" + name;
  // A directory still to be created would fail these tests, so it is exempt.
  if (std::find(createdDirs_.begin(), createdDirs_.end(), dirKey) == createdDirs_.end()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) FailCreate(shownAs, errno);
    if (!S_ISDIR(st.st_mode)) FailCreate(shownAs, ENOTDIR);
    if (const int problem = WriteProblem(dir)) FailCreate(shownAs, problem);
  }
  struct stat st {};
  // lstat describes a link itself, which lets AddFile refuse it.
  if (::lstat((dir + "/" + name).c_str(), &st) == 0) {
    output.exists = true;
    output.mode = st.st_mode;
    output.size = st.st_size;
    output.device = st.st_dev;
    output.inode = st.st_ino;
  }
  return output;
}

void OutputPaths::AddFile(const std::string& role, const std::string& path, const std::string& kind,
                          const std::string& start) {
  Output output = Resolve(role, DirectoryOf(path), NameOf(path), path);
  // Comes before the tests of kind, so that a font named as output is reported as the font.
  CheckDistinct(output);
  if (output.exists && !S_ISREG(output.mode))
    throw FatalError("Cannot write " + Quoted(path) + ": it is " + KindOf(output.mode) + ", not a regular file");
  if (output.exists && output.size > 0 && !BeginsWith(path, start))
    throw FatalError("Cannot write " + Quoted(path) + ": it exists and is not a " + kind);
  outputs_.push_back(std::move(output));
}

void OutputPaths::AddReplaced(const std::string& role, const std::string& dir, const std::string& name) {
  Add(Resolve(role, dir, name, dir + "/" + name));
}

void OutputPaths::AddTarget(const std::string& dir) {
  const std::string path = WithoutTrailingSlashes(dir);
  Output output;
  output.role = "the target directory";
  output.shownAs = dir;
  // Built from the parent and the name, as a file's key is, so that a file output with the same
  // path compares equal. `exists` stays false, which leaves the key as the only comparison.
  output.key = DirectoryKey(DirectoryOf(path)) + "/" + NameOf(path);
  Add(std::move(output));
}

void OutputPaths::AddPreview(const std::string& dir, const std::string& targetDir) {
  namespace fs = std::filesystem;
  const std::string targetKey = DirectoryKey(targetDir);
  // The preview's directory and each directory above it, as the system resolves them.
  std::error_code error;
  // Made absolute with links and ".." resolved, since parent_path only cuts text: from a relative
  // "a/b" it would never reach the directories above the current one.
  fs::path above = fs::absolute(WithoutTrailingSlashes(dir), error);
  if (!error) above = fs::weakly_canonical(above, error);
  if (error) above = WithoutTrailingSlashes(dir);
  for (;; above = above.parent_path()) {
    if (DirectoryKey(above.string()) == targetKey)
      throw FatalError("Option \"--preview\" needs a directory outside the target directory, not " + Quoted(dir));
    // The root is its own parent, and a path left relative after an error ends up empty.
    if (above == above.parent_path() || above.empty()) break;
  }
  // Must precede AddReplaced, whose Resolve would otherwise demand that the directory exist.
  AddCreated(dir);
  for (const char* name : kPreviewFiles) AddReplaced("--preview", dir, name);
  for (const char* name : kPreviewDirectories) {
    AddReplaced("--preview", dir, name);
    // Registered both as an output under its name and as a directory, so that CheckDistinct also
    // refuses other outputs placed directly inside it.
    previewDirs_.push_back(DirectoryKey(dir + "/" + name));
    AddCreated(dir + "/" + name);
  }
}

void OutputPaths::Add(Output output) {
  CheckDistinct(output);
  outputs_.push_back(std::move(output));
}

void OutputPaths::CheckDistinct(const Output& output) const {
  for (size_t i = 0; i < fonts_.size(); ++i) {
    const Output& font = fonts_[i];
    // Equal keys catch one path spelled in two ways, even if nothing is there yet; device and
    // inode catch hard links. Both must exist, or the zero defaults would match each other.
    if (output.key == font.key ||
        (output.exists && font.exists && output.device == font.device && output.inode == font.inode))
      throw FatalError("Cannot write " + Quoted(output.shownAs) +
                       (i == 0 ? ": it is the font file" : ": it is the file of a fallback font"));
  }
  for (const Output& other : outputs_) {
    if (output.key == other.key ||
        (output.exists && other.exists && output.device == other.device && output.inode == other.inode))
      throw FatalError("Cannot write " + Quoted(output.shownAs) + " twice: it is both " + other.role + " and " +
                       output.role);
  }
  // A key is a directory's key, a slash and a name, so cutting at the last slash gives back the
  // directory's.
  const std::string dirKey = output.key.substr(0, output.key.find_last_of('/'));
  if (output.role != "--preview" && std::find(previewDirs_.begin(), previewDirs_.end(), dirKey) != previewDirs_.end())
    throw FatalError("Cannot write " + Quoted(output.shownAs) + " twice: it is both --preview and " + output.role);
}

}  // namespace glyphbake
