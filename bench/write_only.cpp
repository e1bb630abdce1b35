// What writing a run's output alone costs: reads every file of a directory
// into memory, then writes each to another directory as a run writes its
// sheets (a temporary file, written in pieces of 1 MiB and renamed), and
// prints the processor time (user + system) and the wall time of the writing.
//   write_only <directory read> <directory written>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool WriteFile(const fs::path& path, const std::vector<char>& bytes) {
  const fs::path temporary = path.string() + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  constexpr size_t kPiece = 1 << 20;
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t written = write(fd, bytes.data() + at, std::min(kPiece, bytes.size() - at));
    if (written <= 0) {
      close(fd);
      return false;
    }
    at += static_cast<size_t>(written);
  }
  return close(fd) == 0 && std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: %s <directory read> <directory written>\n", argv[0]);
    return 1;
  }
  std::vector<std::pair<std::string, std::vector<char>>> files;
  size_t total = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(argv[1])) {
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(entry.path().filename().string(),
                       std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    total += files.back().second.size();
  }
  fs::create_directories(argv[2]);
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [name, bytes] : files)
    if (!WriteFile(fs::path(argv[2]) / name, bytes)) {
      std::fprintf(stderr, "Cannot write %s\n", name.c_str());
      return 1;
    }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files %zu bytes %zu cpu %.4f wall %.4f\n", files.size(), total, CpuSeconds() - cpu, wall);
  return 0;
}
