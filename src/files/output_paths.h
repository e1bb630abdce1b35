#pragma once
// Output paths: every path that a run with options writes, resolved before
// anything is created, so that no output replaces the font, another output or
// a file that is not a regular one, and every directory is known to be
// creatable and writable. Paths are told apart by their directory (its device
// and inode, or for one yet to be created its parent's and its name) and
// their name, and existing files by their device and inode. Uses only the
// system's file calls.

#include <sys/types.h>

#include <string>
#include <vector>

namespace glyphbake {

// What the preview writes in its directory: files, and directories of files.
inline constexpr const char* kPreviewFiles[] = {"index.html", "metrics.json", "metrics.js"};
inline constexpr const char* kPreviewDirectories[] = {"sheets", "tiles"};

class OutputPaths {
 public:
  // The font is what the run reads: no output may be it.
  explicit OutputPaths(const std::string& fontPath);
  // A fallback font is read too; added before any output.
  void AddFallback(const std::string& fontPath);

  // A directory the run creates if it does not exist, one level: one that
  // cannot be created is a FatalError "Failed to create directory ...". For
  // one that exists, the reason it cannot be written to, or 0.
  static int CheckDirectory(const std::string& path);

  // A file written whole as `role` (an option). An existing path is replaced
  // only if it is a regular file that is empty or begins with `start`, as the
  // `kind` of file written before does: never a symbolic link, a directory, a
  // device, a FIFO, a socket, or a file of another kind (a font given by a
  // slip of the keyboard). Its directory must exist and be writable, or be
  // one the run creates. Every refusal is a FatalError naming the path.
  void AddFile(const std::string& role, const std::string& path, const std::string& kind, const std::string& start);
  // A file that replaces whatever is under its name (a sheet, a file of the
  // preview), in a directory created by the run or existing before.
  void AddReplaced(const std::string& role, const std::string& dir, const std::string& name);

  // The preview directory: its files and directories are outputs too, and it
  // may be neither the target directory nor inside it.
  void AddPreview(const std::string& dir, const std::string& targetDir);
  // The target directory: no file may be written in its place.
  void AddTarget(const std::string& dir);
  // A directory the run creates: files may go into it although it does not exist yet.
  void AddCreated(const std::string& dir);

 private:
  struct Output {
    std::string role;
    std::string shownAs;
    std::string key;  // its directory's identity and its name
    bool exists = false;
    mode_t mode = 0;
    off_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
  };

  Output Resolve(const std::string& role, const std::string& dir, const std::string& name,
                 const std::string& shownAs) const;
  // The output is neither the font nor another output; a FatalError if it is.
  void CheckDistinct(const Output& output) const;
  void Add(Output output);

  std::vector<Output> fonts_;  // the font, then its fallbacks
  std::vector<Output> outputs_;
  std::vector<std::string> createdDirs_;  // keys of the directories the run creates
  std::vector<std::string> previewDirs_;  // keys of the preview's own directories
};

// The identity of a directory: "i<device>:<inode>" if it exists, else that
// of its parent, "/" and its name.
std::string DirectoryKey(const std::string& path);

}  // namespace glyphbake
