#include "sheet_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "fatal_error.h"

namespace glyphbake {

std::string SheetName(int32_t first, int32_t last, const char* blockName, int32_t cellWidth, int32_t cellHeight,
                      SheetFormat sheetFormat) {
  const char* format = "%05X-%05X_%" PRId32 "x%" PRId32 "_%s_converted%s";
  const char* extension = ExtensionOf(sheetFormat);
  const int length = std::snprintf(nullptr, 0, format, static_cast<unsigned>(first), static_cast<unsigned>(last),
                                   cellWidth, cellHeight, blockName, extension);
  std::string name(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(name.data(), name.size(), format, static_cast<unsigned>(first), static_cast<unsigned>(last),
                cellWidth, cellHeight, blockName, extension);
  name.pop_back();
  return name;
}

std::optional<std::string> SheetSizeProblem(const char* blockName, int64_t width, int64_t height, SheetFormat format) {
  // A TGA sheet may have no pixels; a PNG image has at least one.
  const int64_t least = format == SheetFormat::kPng ? 1 : 0, most = MaxSideOf(format);
  if (width >= least && width <= most && height >= least && height <= most) return std::nullopt;
  char line[256];
  std::snprintf(line, sizeof line,
                "Sheet of block %s would be %" PRId64 " x %" PRId64 " pixels; a %s sheet is %s%" PRId64 " x %" PRId64
                ", so it is not written",
                blockName, width, height, format == SheetFormat::kPng ? "PNG" : "TGA",
                least > 0 ? "at least 1 x 1 and at most " : "at most ", most, most);
  return std::string(line);
}

std::optional<std::string> SheetSizeProblem(const char* blockName, int64_t width, int64_t height) {
  return SheetSizeProblem(blockName, width, height, SheetFormat::kTga);
}

// The temporary files being written, which an interruption removes: a few
// sheets may be written at the same time. Creating, renaming and removing one
// take the lock, and so does an interruption, so that none happens halfway
// through another and no file is made after it. Only a thread that writes
// standard error reads them without the lock, on SIGPIPE, which comes in the
// middle of such a write and of nothing else: a slot's name is written before
// its directory is set, and its directory cleared before the name changes.
struct PendingFile {
  std::atomic<int> dirFd{-1};  // none pending if negative
  char name[NAME_MAX + 1] = {};
};

namespace {

struct PendingFiles {
  std::mutex mutex;
  bool interrupted = false;
  PendingFile slots[kMaxOpenSheets + 8];
};
PendingFiles gPending;

// The line of progress shown last on a terminal, empty when none is shown;
// guarded by the lock of the pending files.
std::string gStatusLine;

void RemovePending() {
  for (PendingFile& slot : gPending.slots) {
    const int dirFd = slot.dirFd.load();
    if (dirFd >= 0) ::unlinkat(dirFd, slot.name, 0);
    slot.dirFd.store(-1);
  }
}

// Ends the process with the signal, as it would have ended without the handling.
[[noreturn]] void Reraise(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void OnBrokenPipe(int signal) {
  RemovePending();
  Reraise(signal);
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken here.
void WaitForInterruption(sigset_t signals) {
  int signal = 0;
  while (::sigwait(&signals, &signal) != 0) {
  }
  {
    std::lock_guard lock(gPending.mutex);
    gPending.interrupted = true;
    RemovePending();
    // The shell's prompt comes below the last line of progress, not after it.
    if (!gStatusLine.empty()) std::fputs("\n", stderr);
  }
  Reraise(signal);
}

// A name no other file in the directory has had: the process id and a random
// part, after as much of the file's name as leaves it within NAME_MAX.
std::string TemporaryName(const std::string& sheetName) {
  uint32_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random)
    random = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".part-%d-%08" PRIx32, static_cast<int>(::getpid()), random);
  return sheetName.substr(0, NAME_MAX - std::min<size_t>(NAME_MAX, std::strlen(suffix))) + suffix;
}

}  // namespace

void RemoveTemporaryFilesOnInterrupt() {
  // Signals that are ignored stay ignored.
  const auto handled = [](int signal) {
    struct sigaction old {};
    return ::sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN;
  };
  sigset_t interruptions;
  sigemptyset(&interruptions);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    if (handled(signal)) sigaddset(&interruptions, signal);
  // Blocked before any other thread starts, so that every thread inherits it.
  ::pthread_sigmask(SIG_BLOCK, &interruptions, nullptr);
  try {
    std::thread(WaitForInterruption, interruptions).detach();
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_UNBLOCK, &interruptions, nullptr);  // without a thread for them, as before
  }
  if (handled(SIGPIPE)) {
    struct sigaction action {};
    action.sa_handler = OnBrokenPipe;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  }
}

void WriteMessages(const std::string& text) {
  std::lock_guard lock(gPending.mutex);
  // A message takes the place of the line of progress, which is drawn again below it.
  if (!gStatusLine.empty()) std::fputs("\r\x1b[K", stderr);
  std::fputs(text.c_str(), stderr);
  if (!gStatusLine.empty()) {
    std::fputs("\r", stderr);
    std::fputs(gStatusLine.c_str(), stderr);
    std::fputs("\x1b[K", stderr);
  }
}

void DrawStatusLine(const std::string& line) {
  std::lock_guard lock(gPending.mutex);
  gStatusLine = line;
  std::fputs("\r", stderr);
  std::fputs(line.c_str(), stderr);
  std::fputs("\x1b[K", stderr);
}

void EndStatusLine(bool keep) {
  std::lock_guard lock(gPending.mutex);
  if (gStatusLine.empty()) return;
  std::fputs(keep ? "\n" : "\r\x1b[K", stderr);
  gStatusLine.clear();
}

TargetDir::TargetDir(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) error_ = errno;
}

TargetDir::~TargetDir() {
  if (fd_ >= 0) ::close(fd_);
}

OutputFile::OutputFile(const TargetDir& dir, const std::string& name, const std::string& shownAs)
    : dirFd_(dir.Fd()), name_(name), shownAs_(shownAs.empty() ? dir.Path() + "/" + name : shownAs) {
  if (dirFd_ < 0) FailCreate(shownAs_, dir.Error());
  {
    std::unique_lock lock(gPending.mutex);
    // Interrupted: the process ends in a moment, and makes no file meanwhile.
    while (gPending.interrupted) ::pause();
    // A name that exists belongs to another run, or to the user: it is never removed.
    for (int attempt = 0; fd_ < 0; ++attempt) {
      tempName_ = TemporaryName(name_);
      fd_ = ::openat(dirFd_, tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && (errno != EEXIST || attempt == 100))
        FailCreate(shownAs_, errno);
    }
    for (PendingFile& slot : gPending.slots) {
      if (slot.dirFd.load() >= 0 || tempName_.size() >= sizeof slot.name) continue;
      std::memcpy(slot.name, tempName_.c_str(), tempName_.size() + 1);
      slot.dirFd.store(dirFd_);
      pending_ = &slot;
      break;
    }
  }
}

OutputFile::~OutputFile() {
  if (!committed_) Remove();
}

void OutputFile::Remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::lock_guard lock(gPending.mutex);
  ::unlinkat(dirFd_, tempName_.c_str(), 0);
  Unpend();
}

void OutputFile::Unpend() {
  if (pending_) pending_->dirFd.store(-1);
  pending_ = nullptr;
}

void OutputFile::Write(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      FailWrite(errno);
    }
    data += written;
    size -= static_cast<size_t>(written);
    bytes_ += written;
  }
}

void OutputFile::WritePieces(const std::vector<Piece>& pieces) {
  std::vector<iovec> left;
  for (const Piece& piece : pieces)
    if (piece.size > 0) left.push_back({const_cast<uint8_t*>(piece.data), piece.size});
  size_t first = 0;
  while (first < left.size()) {
    const int count = static_cast<int>(std::min<size_t>(left.size() - first, IOV_MAX));
    ssize_t written = ::writev(fd_, left.data() + first, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      FailWrite(errno);
    }
    bytes_ += written;
    // Past the pieces written whole, and into the one written in part.
    for (; first < left.size() && static_cast<size_t>(written) >= left[first].iov_len; ++first)
      written -= static_cast<ssize_t>(left[first].iov_len);
    if (written > 0) {
      left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + written;
      left[first].iov_len -= static_cast<size_t>(written);
    }
  }
}

void OutputFile::Commit() {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) FailWrite(errno);
  std::lock_guard lock(gPending.mutex);
  if (::renameat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dirFd_, tempName_.c_str(), 0);
    Unpend();
    committed_ = true;  // nothing is left to remove
    FailWrite(error);
  }
  committed_ = true;
  Unpend();
}

void OutputFile::FailWrite(int error) {
  throw FatalError("Failed to write " + Quoted(shownAs_) + ": " + std::strerror(error));
}

// The header is written at once: a file that fails at it is removed by
// OutputFile's destructor as the exception leaves.
SheetFile::SheetFile(const TargetDir& dir, const std::string& sheetName, std::span<const uint8_t> header)
    : OutputFile(dir, sheetName) {
  if (!header.empty()) Write(header.data(), header.size());
}

void WriteWholeFile(const TargetDir& dir, const std::string& path, const std::vector<std::string>& parts) {
  OutputFile file(dir, NameOf(path), path);
  std::vector<Piece> pieces;
  for (const std::string& part : parts) pieces.push_back({reinterpret_cast<const uint8_t*>(part.data()), part.size()});
  file.WritePieces(pieces);
  file.Commit();
}

void FailCreate(const std::string& path, int error) {
  throw FatalError("Failed to create " + Quoted(path) + ": " + std::strerror(error));
}

void FailCreateDirectory(const std::string& path, int error) {
  throw FatalError("Failed to create directory " + Quoted(path) + ": " + std::strerror(error));
}

bool CreateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) FailCreateDirectory(path, errno);
  return false;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

SheetOutput::SheetOutput(const TargetDir& dir, const std::string& sheetName) {
  try {
    file_ = std::make_unique<SheetFile>(dir, sheetName);
  } catch (const FatalError&) {
    failure_ = std::current_exception();
  }
}

// Bytes are gathered whenever the file exists: a failure to write it is kept
// by the thread that writes the batches, and they are dropped there.
void SheetOutput::Write(const uint8_t* data, size_t size) {
  if (!file_ || size == 0) return;
  gathering_.gathered.push_back({nullptr, gathering_.copied.size(), size});
  gathering_.copied.insert(gathering_.copied.end(), data, data + size);
}

void SheetOutput::WriteKept(const uint8_t* data, size_t size) {
  if (!file_ || size == 0) return;
  gathering_.gathered.push_back({data, 0, size});
}

SheetOutput::Batch SheetOutput::TakeBatch() {
  Batch batch = std::move(gathering_);
  gathering_ = Batch{};
  return batch;
}

void SheetOutput::WriteBatch(const Batch& batch) {
  if (failure_ || batch.gathered.empty()) return;
  pieces_.clear();
  for (const Gathered& piece : batch.gathered)
    pieces_.push_back({piece.data != nullptr ? piece.data : batch.copied.data() + piece.offset, piece.size});
  try {
    file_->WritePieces(pieces_);
  } catch (const FatalError&) {
    failure_ = std::current_exception();
  }
}

void SheetOutput::Commit() {
  Flush();
  if (failure_) std::rethrow_exception(failure_);
  file_->Commit();
}

}  // namespace glyphbake
