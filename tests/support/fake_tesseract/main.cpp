// A stand-in for the tesseract command line. Tests copy it to a folder and
// steer it with files beside the copy:
//   version.out / version.code      what "--version" prints and its exit code
//   tsv-MODE.out, tsv.err, tsv.code  a full-image pass: "IMAGE stdout --oem 1 --psm MODE tsv"
//   crop-MODE.out, crop.code         a region pass: "stdin stdout --oem 1 --psm MODE"
//   crop.noread                      the region pass exits without reading its input
// A region pass whose input is not a PNG fails with exit code 4.
// Every call appends one line to calls.log: the arguments, TESSDATA_PREFIX,
// and for a full-image pass the mode bits and presence of the image file, for
// a region pass the number of bytes read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_dir;

std::optional<std::string> read_file(const std::string& name) {
  std::ifstream in(g_dir / name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int code_of(const std::string& name) {
  auto text = read_file(name);
  return text ? std::atoi(text->c_str()) : 0;
}

void log_line(const std::string& line) {
  std::ofstream out(g_dir / "calls.log", std::ios::app | std::ios::binary);
  out << line << '\n';
}

std::string read_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = fs::read_symlink("/proc/self/exe").parent_path();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::ostringstream line;
  line << "argv=";
  for (std::size_t i = 0; i < args.size(); ++i) line << (i ? " " : "") << args[i];
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  line << "\ttessdata=" << (prefix ? prefix : "(unset)");

  if (args.size() == 1 && args[0] == "--version") {
    log_line(line.str());
    std::cout << read_file("version.out").value_or("tesseract 5.3.0\n leptonica-1.82.0\n");
    return code_of("version.code");
  }
  if (args.size() == 6 && args[0] == "stdin" && args[1] == "stdout" && args[4] == "--psm") {
    if (read_file("crop.noread")) {
      log_line(line.str() + "\tstdin_bytes=unread");
      return code_of("crop.code");
    }
    const std::string png = read_stdin();
    log_line(line.str() + "\tstdin_bytes=" + std::to_string(png.size()));
    if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
      std::cerr << "not a PNG image\n";
      return 4;
    }
    std::cout << read_file("crop-" + args[5] + ".out").value_or("");
    return code_of("crop.code");
  }
  if (args.size() == 7 && args[1] == "stdout" && args[4] == "--psm" && args[6] == "tsv") {
    struct stat st {};
    const bool present = ::stat(args[0].c_str(), &st) == 0;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%03o", present ? static_cast<unsigned>(st.st_mode & 0777) : 0u);
    log_line(line.str() + "\timage_mode=" + mode + "\timage_present=" + (present ? "1" : "0"));
    std::cerr << read_file("tsv.err").value_or("");
    std::cout << read_file("tsv-" + args[5] + ".out")
                     .value_or("level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n");
    return code_of("tsv.code");
  }
  log_line(line.str() + "\tunexpected");
  std::cerr << "fake tesseract: unexpected arguments\n";
  return 2;
}
