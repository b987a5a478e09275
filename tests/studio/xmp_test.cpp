/*
 * Pins down the sidecar writer: the exact bytes it produces, which existing entries it may
 * replace, and what is left on disk when a write fails. Tests pass the path of a photo to
 * write_xmp_sidecar and examine the .xmp beside it; the photo itself need not exist. A call ends
 * in one of three ways: Written, LeftAlone for a file without our mark, or an Io error. Two
 * outside programs, exiftool and exiv2, confirm that the format can be read by others.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/util.h"
#include "studio/file_ops.h"
#include "studio/xmp.h"
#include "support/image_fixtures.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Spelled out by hand instead of built with XmpSidecar::content, so a change of format is noticed
// here even though the other tests would follow it. The bytes EF BB BF are the UTF-8 byte order
// mark, and the CreatorTool attribute is the mark by which our own files are recognised.
constexpr std::string_view kEmptySidecar =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:CreatorTool=\"Pellix\">\n"
    "<dc:subject><rdf:Bag></rdf:Bag></dc:subject>\n"
    "</rdf:Description>\n"
    "</rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>\n";

std::string slurp(const fs::path& p) { return read_file(p).value_or("<unreadable>"); }

TEST(XmpSidecarFormat, EscapingPathsAndEmptyFile) {
  // Input is plain text, never markup: "&lt;" becomes "&amp;lt;" so that a reader gets back the
  // four characters typed. Apostrophes and accented letters pass unchanged.
  const std::pair<const char*, const char*> escapes[] = {
      {"a&b", "a&amp;b"},     {"&lt;", "&amp;lt;"}, {"<T>", "&lt;T&gt;"},
      {"\"q\"", "&quot;q&quot;"}, {"D'Artagnan", "D'Artagnan"}, {"Jos\u00E9", "Jos\u00E9"},
  };
  for (auto [in, out] : escapes) EXPECT_EQ(xml_escape(in), out) << in;
  // Starts non-empty to show that the items are appended and earlier text is kept.
  std::string items = "x";
  xmp_keyword_items({"7", "a&b"}, items);
  EXPECT_EQ(items, "x<rdf:li>7</rdf:li><rdf:li>a&amp;b</rdf:li>");

  // Only the last extension is replaced, so "a.b.jpg" gives "a.b.xmp". The dot that opens
  // ".hidden" does not start an extension, so there the new one is added.
  const std::pair<const char*, const char*> paths[] = {
      {"/p/IMG_1.CR2", "/p/IMG_1.xmp"}, {"/p/a.b.jpg", "/p/a.b.xmp"}, {"/p/noext", "/p/noext.xmp"},
      {"/p/.hidden", "/p/.hidden.xmp"}, {"/p/x.", "/p/x.xmp"},        {"rel/IMG.JPG", "rel/IMG.xmp"},
  };
  for (auto [photo, sidecar] : paths) EXPECT_EQ(XmpSidecar::path_for(photo), fs::path(sidecar)) << photo;

  ScratchDir dir;
  ASSERT_EQ(write_xmp_sidecar(dir / "IMG_1.JPG", {}), SidecarOutcome::Written);
  const auto written = slurp(dir / "IMG_1.xmp");
  EXPECT_EQ(written.size(), 406u);
  EXPECT_EQ(written, kEmptySidecar);
  EXPECT_FALSE(fs::exists(dir / "IMG_1.JPG"));  // the photo is never touched
}

TEST(XmpSidecarFormat, RealReadersGiveBackTheKeywords) {
  // A missing tool fails the test instead of skipping it, so the check cannot drop out unnoticed.
  ASSERT_TRUE(test::tool_installed("exiftool")) << "scripts/install-deps installs exiftool";
  ASSERT_TRUE(test::tool_installed("exiv2")) << "scripts/install-deps installs exiv2";
  ScratchDir dir;
  const std::vector<std::string> keywords = {"7", "Rossi & Figli", "<Team>", "\"Quote\"", "D'Artagnan",
                                             "M\u00FCller Jos\u00E9"};
  ASSERT_EQ(write_xmp_sidecar(dir / "a.jpg", keywords), SidecarOutcome::Written);
  const std::string sidecar = (dir / "a.xmp").string();

  // The two tools print a list differently: exiftool gives one keyword per line, exiv2 joins them
  // with a comma and a space.
  std::string lines, joined;
  for (const auto& k : keywords) {
    lines += (lines.empty() ? "" : "\n") + k;
    joined += (joined.empty() ? "" : ", ") + k;
  }
  EXPECT_EQ(test::run_capture({"exiftool", "-b", "-XMP-dc:Subject", sidecar}), lines);
  const auto exiv2 = test::run_capture({"exiv2", "-px", sidecar});
  ASSERT_TRUE(exiv2);
  const auto at = exiv2->find("Xmp.dc.subject");
  ASSERT_NE(at, std::string::npos) << *exiv2;
  // Cuts out the one output line about the subject, so that a match elsewhere in the output does
  // not count.
  const std::string line = exiv2->substr(at, exiv2->find('\n', at) - at);
  // The 6 is the item count exiv2 prints: six keywords went in, so none was split at a special
  // character or merged.
  EXPECT_NE(line.find(" XmpBag      6  " + joined), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(joined)) << line;
}

TEST(WriteSidecar, OursReplacedOthersLeftAlone) {
  ScratchDir dir;
  const auto photo = dir / "IMG_2.cr2";
  const auto sidecar = dir / "IMG_2.xmp";
  ASSERT_EQ(write_xmp_sidecar(photo, {"12", "Verdi", "Team Blu"}), SidecarOutcome::Written);
  // The second list is shorter, which shows that nothing of the first is left at the end of the
  // file.
  ASSERT_EQ(write_xmp_sidecar(photo, {"5"}), SidecarOutcome::Written);
  EXPECT_EQ(slurp(sidecar), XmpSidecar::content({"5"}));

  struct Case {
    const char* what;
    std::string bytes;
  };
  // The mark has to match to the character and the file has to be valid UTF-8. An empty file has
  // no mark, so it is left alone too.
  const Case foreign[] = {
      {"no mark", "<x:xmpmeta><rdf:li>mine</rdf:li></x:xmpmeta>\n"},
      {"mark with other spacing", "xmp:CreatorTool = \"Pellix\""},
      {"not UTF-8", "xmp:CreatorTool=\"Pellix\" \xFF\xFE"},
      {"empty", ""},
  };
  for (const auto& c : foreign) {
    test::write_bytes(sidecar, c.bytes);
    EXPECT_EQ(write_xmp_sidecar(photo, {"9"}), SidecarOutcome::LeftAlone) << c.what;
    EXPECT_EQ(slurp(sidecar), c.bytes) << c.what;
  }
  // The mark anywhere in the file makes it ours.
  test::write_bytes(sidecar, "edited by hand xmp:CreatorTool=\"Pellix\" and more");
  EXPECT_EQ(write_xmp_sidecar(photo, {"9"}), SidecarOutcome::Written);
  EXPECT_EQ(slurp(sidecar), XmpSidecar::content({"9"}));
  // The sidecar must be the only entry, so no temporary file may stay behind after a replacement
  // or a refusal.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path(), sidecar);
}

TEST(WriteSidecar, EntriesThatAreNotPlainFiles) {
  ScratchDir dir;
  const auto own = dir / "own.xmp";
  ASSERT_EQ(write_xmp_sidecar(dir / "own.jpg", {"1"}), SidecarOutcome::Written);
  const std::string own_bytes = slurp(own);

  const auto folder = dir / "folder.xmp";
  fs::create_directory(folder);
  const auto link = dir / "link.xmp";
  // The target carries our mark and would be replaced if the link were followed. The link itself
  // has to be refused.
  fs::create_symlink(own, link);
  const auto dangling = dir / "dangling.xmp";
  // A check that follows links would report this path as absent and go on to write; the entry
  // itself has to be looked at.
  fs::create_symlink(dir / "nowhere", dangling);
  const auto fifo = dir / "fifo.xmp";
  // Opening a FIFO for reading waits for a writer, so the type must be known before the contents
  // are read, or the test would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto sock = dir / "sock.xmp";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array. The strict comparison leaves room for the closing zero that
  // strcpy adds.
  ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::vector<fs::path> entries = {folder, link, dangling, fifo, sock};
  const auto device = dir / "device.xmp";  // a copy of /dev/zero, which would never end
  // Making a device node needs privileges, so this case joins the list only where mknod succeeds.
  if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) entries.push_back(device);
  for (const auto& sidecar : entries) {
    // Rebuilds a photo path whose sidecar path is exactly this entry: "fifo.xmp" comes from
    // "fifo.jpg".
    const auto photo = sidecar.parent_path() / (sidecar.stem().string() + ".jpg");
    auto r = write_xmp_sidecar(photo, {"1"});
    ASSERT_FALSE(r) << sidecar;
    EXPECT_EQ(r.error().kind, AppErrorKind::Io);
    EXPECT_EQ(r.error().text, "not a plain file: " + sidecar.string());
  }
  close(fd);
  EXPECT_EQ(slurp(own), own_bytes);  // the link's target was not written through
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(WriteSidecar, PartWayWriteKeepsTheOldFile) {
  ScratchDir dir;
  const auto photo = dir / "p.jpg";
  ASSERT_EQ(write_xmp_sidecar(photo, {"3"}), SidecarOutcome::Written);
  const std::string before = slurp(dir / "p.xmp");
  // 200 keywords of 34 characters make 6800 bytes before any tags, well over the 1024 byte limit.
  // Repeats are not dropped at this level; a single copy would fit.
  const std::vector<std::string> many(200, "a long keyword that fills the file");
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both paths are tried under the limit: replacing a sidecar that exists, and creating one that
  // does not.
  auto replaced = write_xmp_sidecar(photo, many);
  auto created = write_xmp_sidecar(dir / "q.jpg", many);
  // The limit and the handler are put back before any ASSERT can leave the test, since they affect
  // the whole process.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind, AppErrorKind::Io);
  ASSERT_FALSE(created);
  // The old bytes survive only if the new content is written elsewhere first and moved over the
  // sidecar once complete.
  EXPECT_EQ(slurp(dir / "p.xmp"), before);
  EXPECT_FALSE(fs::exists(dir / "q.xmp"));
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path(), dir / "p.xmp");
}

TEST(FileOps, MoveIntoPlaceNeverReplaces) {
  ScratchDir dir;
  test::write_bytes(dir / "target", "theirs");
  test::write_bytes(dir / ".tmp", "ours");
  // The result is an errno value, with 0 for success. After EEXIST the source must still be in
  // place, because the next move uses it again.
  EXPECT_EQ(detail::move_into_place_noreplace(dir / ".tmp", dir / "target"), EEXIST);
  EXPECT_EQ(slurp(dir / "target"), "theirs");
  EXPECT_EQ(detail::move_into_place_noreplace(dir / ".tmp", dir / "fresh"), 0);
  EXPECT_EQ(slurp(dir / "fresh"), "ours");
  EXPECT_FALSE(fs::exists(dir / ".tmp"));
}

}  // namespace
}  // namespace pellix
